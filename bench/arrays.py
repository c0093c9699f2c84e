"""Times talvor's native array path against quorval's lists, on the benchmark's six files.

    python bench/arrays.py [--megabytes 25] [--repeats 5] [--out bench/out]

    python bench/arrays.py --threads-only    # read_many and its control alone

Per file: quorval's lists alone; quorval then np.array(columns, float32); talvor.read().to_numpy();
talvor.read().to_pandas(); a polars route as a peer (the lines as strings, each field sliced,
stripped and cast to Float32). Then talvor.read_many over 16 copies (hard links) of the first file
with 1, 2, 4 and 8 threads, and the peak memory of talvor.read().to_numpy() in a fresh process
against the array's own size. Every result is checked bit for bit against quorval's first.
Medians are printed; the last line is

    to_numpy/quorval_lists=X to_numpy/quorval_numpy=Y threads8/threads1=Z control8/control1=C

X and Y are time ratios (geometric means over the six files), Z the speed of 8 threads over one
(1-thread time / 8-thread time). Thread scaling needs free cores, and on a shared machine (or a
virtual one, whose cores share the host's) fewer are free than are shown: so each round of
read_many is followed by a CPU-bound control of the same shape, 16 tasks on a pool of as many
threads, each task compressing a quarter-megabyte of the file with zlib (which lets go of the
interpreter lock) for about as long as one file takes to read. C is the control's speed of 8
threads over one in the same run: read_many's Z is to be read against it. Pin the run to 8 cores
(taskset -c ...); the cores it may use and the load average are printed.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import run as bench_run  # noqa: E402  (the six shapes and the cached generated files)

import quorval  # noqa: E402
import talvor  # noqa: E402

COPIES = 16
THREADS = (1, 2, 4, 8)
CONTROL_CHUNK = 256 * 1024

PEAK_PROBE = """
import json, re, sys
import numpy, talvor
def kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}:\\s+(\\d+) kB", status.read(), re.M).group(1))
with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")
before = kib("VmRSS")
array = talvor.read(sys.argv[1], int(sys.argv[2])).to_numpy()
print(json.dumps({"growth": (kib("VmHWM") - before) * 1024, "nbytes": array.nbytes}))
"""


def quorval_lists(path, width):
    return quorval.native_read_talvor(path, width)


def quorval_numpy(path, width):
    return np.array(quorval.native_read_talvor(path, width), dtype=np.float32)


def talvor_numpy(path, width):
    return talvor.read(path, width).to_numpy()


def talvor_pandas(path, width):
    return talvor.read(path, width).to_pandas()


def polars_route(path, width):
    """What a user writes with polars: every line as one string, the data lines picked by their
    place in the block, each field sliced out, stripped and cast."""
    import polars as pl

    with open(path, "rb") as plot:
        n = int(plot.readline().split()[-1])
    lines_per_block = 1 + (n + 9) // 10
    frame = pl.read_csv(path, has_header=False, separator="\x01", quote_char=None,
                        new_columns=["line"], skip_rows=n + 1, schema={"line": pl.String})
    index = pl.int_range(pl.len()) % lines_per_block
    parts = []
    for line_in_block in range(1, lines_per_block):
        first = (line_in_block - 1) * 10
        on_line = min(10, n - first)
        parts.append(frame.lazy().filter(index == line_in_block).select(
            pl.col("line").str.slice(k * width, width).str.strip_chars().cast(pl.Float32)
            .alias(f"p{first + k}") for k in range(on_line)).collect())
    return pl.concat(parts, how="horizontal") if parts else pl.DataFrame()


READERS = {
    "quorval_lists": quorval_lists,
    "quorval_numpy": quorval_numpy,
    "to_numpy": talvor_numpy,
    "to_pandas": talvor_pandas,
    "polars": polars_route,
}


def as_bits(name, result):
    """The result as a (steps, n) array of float32 bits."""
    if name == "quorval_lists":
        result = np.array(result, dtype=np.float32).T
    elif name == "quorval_numpy":
        result = result.T
    elif name == "to_pandas":
        result = result.to_numpy()
    elif name == "polars":
        result = result.to_numpy()
    return np.ascontiguousarray(result, dtype=np.float32).view(np.uint32)


def median_time(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times)


def check(path, width, names):
    reference = as_bits("quorval_lists", quorval_lists(path, width))
    for name in names:
        got = as_bits(name, READERS[name](path, width))
        if got.shape != reference.shape or not np.array_equal(got, reference):
            raise SystemExit(f"{name} differs from quorval on {path}")


def measure_file(path, width, repeats, names):
    check(str(path), width, names)
    return {name: median_time(lambda r=READERS[name]: r(str(path), width), repeats)
            for name in names}


def hard_links(path, out_dir):
    copies = []
    for i in range(COPIES):
        copy = out_dir / f"copy{i}-{path.name}"
        if not copy.exists():
            os.link(path, copy)
        copies.append(str(copy))
    return copies


def control_of(path):
    """A CPU-bound task as long as one read of `path`: zlib at level 1 over a quarter-megabyte
    of the file, which stays in the core's own cache, as many times as that takes."""
    with open(path, "rb") as plot:
        chunk = plot.read(CONTROL_CHUNK)
    read_seconds = median_time(lambda: talvor.read(str(path)), 3)
    compress_seconds = median_time(lambda: zlib.compress(chunk, 1), 5)
    rounds = max(1, round(read_seconds / compress_seconds))

    def task(_):
        for _ in range(rounds):
            zlib.compress(chunk, 1)

    def control(threads):
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(task, range(COPIES)))

    return control


def measure_threads(path, repeats, out_dir):
    """Median times of read_many and of its control at each thread count, taken in turns."""
    copies = hard_links(path, out_dir)
    control = control_of(path)
    calls = {"read_many": lambda t: talvor.read_many(copies, threads=t), "control": control}
    for call in calls.values():
        call(8)
    times = {name: {threads: [] for threads in THREADS} for name in calls}
    for _ in range(repeats):
        for threads in THREADS:
            for name, call in calls.items():
                times[name][threads].append(median_time(lambda: call(threads), 1))
    return {name: {threads: statistics.median(samples) for threads, samples in by_count.items()}
            for name, by_count in times.items()}


def print_threads(path, threads):
    reads, control = threads["read_many"], threads["control"]
    print(f"read_many over {COPIES} copies of {path.name}: " + "  ".join(
        f"{t} threads {seconds * 1000:.0f} ms ({reads[1] / seconds:.2f}x)"
        for t, seconds in reads.items()))
    print(f"control, {COPIES} zlib tasks as long as a read: " + "  ".join(
        f"{t} threads {seconds * 1000:.0f} ms ({control[1] / seconds:.2f}x)"
        for t, seconds in control.items()))
    print("read_many's speed-up over the control's: " + "  ".join(
        f"{t} threads {(reads[1] / reads[t]) / (control[1] / control[t]):.2f}" for t in THREADS))


def peak_ratio(path, width):
    output = subprocess.run([sys.executable, "-c", PEAK_PROBE, str(path), str(width)],
                            check=True, capture_output=True, text=True).stdout
    probe = json.loads(output)
    return probe["growth"] / probe["nbytes"]


def geometric_mean(values):
    values = list(values)
    return math.exp(sum(map(math.log, values)) / len(values))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=25)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", type=Path, default=HERE / "out")
    parser.add_argument("--threads-only", action="store_true",
                        help="only read_many and its control")
    arguments = parser.parse_args(argv)
    arguments.out.mkdir(parents=True, exist_ok=True)
    try:
        import polars  # noqa: F401
        names = list(READERS)
    except ImportError:
        print("polars is not installed: its route is left out")
        names = [name for name in READERS if name != "polars"]

    print(f"load average at start: {os.getloadavg()[0]:.2f}; "
          f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores may be used")
    if arguments.threads_only:
        path = bench_run.plot_file(arguments.out, *bench_run.SHAPES[0], arguments.megabytes,
                                   crlf=False)
        threads = measure_threads(path, arguments.repeats, arguments.out)
        print_threads(path, threads)
        print(f"load average at end: {os.getloadavg()[0]:.2f}")
        print(f"threads8/threads1={scaling(threads['read_many'])} "
              f"control8/control1={scaling(threads['control'])}")
        return
    files, ratios_lists, ratios_numpy = [], [], []
    for n, width in bench_run.SHAPES:
        path = bench_run.plot_file(arguments.out, n, width, arguments.megabytes, crlf=False)
        files.append((path, width))
        median = measure_file(path, width, arguments.repeats, names)
        shown = "  ".join(f"{name} {seconds * 1000:8.1f} ms" for name, seconds in median.items())
        print(f"n={n:<5} w={width}  {shown}")
        ratios_lists.append(median["to_numpy"] / median["quorval_lists"])
        ratios_numpy.append(median["to_numpy"] / median["quorval_numpy"])
        print(f"        to_numpy/quorval_lists {ratios_lists[-1]:.3f}  "
              f"to_numpy/quorval_numpy {ratios_numpy[-1]:.3f}  "
              f"to_pandas/to_numpy {median['to_pandas'] / median['to_numpy']:.3f}"
              + (f"  to_numpy/polars {median['to_numpy'] / median['polars']:.3f}"
                 if "polars" in median else ""))

    threads = measure_threads(files[0][0], arguments.repeats, arguments.out)
    print_threads(files[0][0], threads)
    peaks = [peak_ratio(path, width) for path, width in files]
    print("peak memory of to_numpy / array size: " + "  ".join(f"{p:.3f}" for p in peaks))
    print(f"load average at end: {os.getloadavg()[0]:.2f}")
    print(f"to_numpy/quorval_lists={geometric_mean(ratios_lists):.3f} "
          f"to_numpy/quorval_numpy={geometric_mean(ratios_numpy):.3f} "
          f"threads8/threads1={scaling(threads['read_many'])} "
          f"control8/control1={scaling(threads['control'])}")


def scaling(times):
    return f"{times[1] / times[8]:.2f}"


if __name__ == "__main__":
    main()
