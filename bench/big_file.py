"""One large plot file read by talvor.read with 1, 2, 4 and 8 threads, beside a CPU-bound control.

    python bench/big_file.py [--file PATH | --megabytes 1000 --parameters 200] [--threads 1,2,4,8]
                             [--repeats 3] [--cores 8]

The file is made once by bench/generate.py under build/bench/ (never committed) unless --file
names one, and read once before the timing so that it lies in the page cache. The process is
pinned to the --cores least busy cores of the second before. Each round reads the file with
every thread count in turn and runs the control with the same counts: SHA-256 over 32 MB a
thread's worth, shared among the threads (hashlib lets the interpreter go for it, so its threads
run side by side as the reader's do). The machine is shared: the control's scaling says what the
cores gave in that run. Medians are printed, each count's speedup over one thread beside the
control's, and the load average at the start and the end.

The peak resident memory of a fresh process that reads the file with 1 thread and with the most
threads comes last (/usr/bin/time -v), with the table's own size: more threads should not cost
more memory. The last line is

    threads8/threads1=X control8/control1=Y load=Z
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402
from machine import load, pin_to_idle_cores  # noqa: E402

import talvor  # noqa: E402

CONTROL_BYTES = 32 << 20  # per thread of the largest count
CONTROL_BLOCK = bytes(range(256)) * (1 << 12)  # 1 MiB hashed at a time

PEAK_PROBE = "import sys, talvor; talvor.read(sys.argv[1], threads=int(sys.argv[2]))"


def made_file(megabytes: float, parameters: int) -> Path:
    path = ROOT / "build" / "bench" / f"big-n{parameters}-{megabytes:g}MB.plt"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        partial = path.with_suffix(".partial")
        print(f"writing {path} ...", flush=True)
        generate.write_plot_file(partial, parameters, 12, megabytes)
        partial.rename(path)
    return path


def warm(path: Path) -> int:
    size = 0
    with open(path, "rb") as stream:
        while chunk := stream.read(1 << 24):
            size += len(chunk)
    return size


def timed_read(path: Path, threads: int) -> float:
    start = time.perf_counter()
    run = talvor.read(str(path), threads=threads)
    seconds = time.perf_counter() - start
    del run
    return seconds


def hash_share(total: int) -> None:
    digest = hashlib.sha256()
    for _ in range(total // len(CONTROL_BLOCK)):
        digest.update(CONTROL_BLOCK)


def timed_control(threads: int, total: int) -> float:
    workers = [threading.Thread(target=hash_share, args=(total // threads,))
               for _ in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def same_values(path: Path, threads: int) -> None:
    one = memoryview(talvor.read(str(path), threads=1)._table).cast("B")
    many = memoryview(talvor.read(str(path), threads=threads)._table).cast("B")
    assert one == many, f"{threads} threads read other values than one"


def peak_kib(path: Path, threads: int) -> int:
    """The peak resident set of a fresh interpreter that reads the file, in KiB."""
    command = ["/usr/bin/time", "-v", sys.executable, "-c", PEAK_PROBE, str(path), str(threads)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--file", type=Path, help="read this file instead of a generated one")
    parser.add_argument("--megabytes", type=float, default=1000)
    parser.add_argument("--parameters", type=int, default=200)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--repeats", type=int, default=3, help="timed rounds; the median is shown")
    parser.add_argument("--cores", type=int, default=8,
                        help="pin to this many of the least busy cores (0: do not pin)")
    args = parser.parse_args()
    counts = [int(n) for n in args.threads.split(",")]

    path = args.file or made_file(args.megabytes, args.parameters)
    pinned = pin_to_idle_cores(args.cores)
    size = warm(path)
    print(f"{path}: {size / 1e6:.0f} MB; {os.cpu_count()} cores, {pinned}; "
          f"load average {load()} at the start; Python {sys.version.split()[0]}", flush=True)
    for threads in counts:
        if threads > 1:
            same_values(path, threads)

    control_total = CONTROL_BYTES * max(counts)
    reads: dict[int, list[float]] = {threads: [] for threads in counts}
    controls: dict[int, list[float]] = {threads: [] for threads in counts}
    for _ in range(args.repeats):
        for threads in counts:
            reads[threads].append(timed_read(path, threads))
            controls[threads].append(timed_control(threads, control_total))
    end_load = load()

    read_median = {threads: statistics.median(times) for threads, times in reads.items()}
    control_median = {threads: statistics.median(times) for threads, times in controls.items()}
    base = counts[0]
    print(f"| threads | read, s | GB/s | speedup over {base} | control's speedup | "
          "speedup over the control's |")
    print("|---|---|---|---|---|---|")
    for threads in counts:
        speedup = read_median[base] / read_median[threads]
        control = control_median[base] / control_median[threads]
        print(f"| {threads} | {read_median[threads]:.3f} | {size / read_median[threads] / 1e9:.2f} "
              f"| {speedup:.2f} | {control:.2f} | {speedup / control:.2f} |", flush=True)
    print(f"load average {end_load} at the end of the timing")

    if shutil.which("/usr/bin/time") is not None:
        table = talvor.read(str(path), threads=1)._table.nbytes
        peaks = {threads: peak_kib(path, threads) for threads in (base, max(counts))}
        print("peak resident memory: " + ", ".join(
            f"{threads} thread{'s' if threads > 1 else ''} {kib / 1024:.0f} MiB"
            for threads, kib in peaks.items()) + f" (the table itself {table / 2**20:.0f} MiB)")

    top = max(counts)
    print(f"threads{top}/threads{base}={read_median[base] / read_median[top]:.2f} "
          f"control{top}/control{base}={control_median[base] / control_median[top]:.2f} "
          f"load={load().split()[0]}")


if __name__ == "__main__":
    main()
