"""Times writing one run in each export format, against CSV, and the peak memory of reading a
file whole against reading a few of its parameters.

    python bench/formats.py [--parameters 200] [--steps 2000] [--memory-steps 20000] [--repeats 3]

Prints, per format, the median seconds to write the run and the ratio to CSV's time, then the
peak resident memory (/usr/bin/time -v) of a fresh process that only imports talvor, one that
reads a file of --memory-steps steps whole and one that reads it with parameters=["P0001",
"P002*"] (11 columns). The selection is made after the whole file has been read, so its peak
is the whole table and the copy of the chosen columns.
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import talvor

FORMATS = ["csv", "parquet", "netcdf", "hdf5", "xlsx"]


def make_file(path, parameters, steps):
    names = [f"P{j:04d}" for j in range(parameters)]
    fields = [f"{j * 1.5:.4E}".rjust(12) for j in range(parameters)]
    block = "".join(f + ("\n" if j % 10 == 9 else "") for j, f in enumerate(fields))
    if parameters % 10:
        block += "\n"
    with open(path, "w", encoding="utf-8") as plot_file:
        plot_file.write(f"bench {parameters}\n" + "".join(f"  {n}\n" for n in names))
        for step in range(1, steps + 1):
            plot_file.write(f" TIME STEP {step}\n{block}")


def time_writes(run, folder, repeats):
    times = {}
    for to in FORMATS:
        writer = talvor.export.WRITERS[to]
        laps = []
        for _ in range(repeats):
            start = time.perf_counter()
            writer(run, Path(folder) / f"out{talvor.export.FORMATS[to]}")
            laps.append(time.perf_counter() - start)
        times[to] = statistics.median(laps)
    return times


def peak_memory(code):
    # ru_maxrss of a child can keep the high-water mark of the parent it was forked from:
    # /usr/bin/time measures the process alone.
    done = subprocess.run(["/usr/bin/time", "-v", sys.executable, "-c", code], check=True,
                          capture_output=True, text=True)
    line = next(x for x in done.stderr.splitlines() if "Maximum resident set size" in x)
    return int(line.split(":")[1]) // 1024


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--parameters", type=int, default=200)
    options.add_argument("--steps", type=int, default=2000)
    options.add_argument("--memory-steps", type=int, default=20000)
    options.add_argument("--repeats", type=int, default=3)
    arguments = options.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "bench.plt"
        make_file(path, arguments.parameters, arguments.steps)
        run = talvor.read(path)
        print(f"{arguments.parameters} parameters x {arguments.steps} steps, "
              f"table {run.to_numpy().nbytes / 2**20:.1f} MiB")
        times = time_writes(run, folder, arguments.repeats)
        for to, seconds in times.items():
            print(f"  {to:8} {seconds:8.3f} s  {seconds / times['csv']:6.2f} x csv")
        big = Path(folder) / "big.plt"
        make_file(big, arguments.parameters, arguments.memory_steps)
        table = arguments.parameters * arguments.memory_steps * 4 / 2**20
        read = f"import talvor; talvor.read({str(big)!r}, parameters=%r)"
        bare = peak_memory("import talvor")
        whole = peak_memory(read % (None,))
        chosen = peak_memory(read % (["P0001", "P002*"],))
        print(f"peak memory, table {table:.1f} MiB: import alone {bare} MiB, read whole "
              f"{whole} MiB, 11 parameters chosen {chosen} MiB")


if __name__ == "__main__":
    main()
