"""Reads and reduces many plot files (the maximum of every parameter of each run): in a plain loop
in one process, then on LocalClusters of worker processes of one thread each, with
talvor.dask.reduce_runs (each task a batch of files, one row per run sent back) and with the
older way, talvor.dask.read_runs and a groupby. Beside each cluster a CPU-bound control (a pure
Python loop in the same number of processes) says how far the machine's free cores let work
scale at that moment. reduce_runs is timed once more on workers started without the setting of
the C library's allocator that Dask gives them (see TRIM_SETTING). Prints the seconds, the speedup over the loop and the control's scaling.

    python bench/many_runs.py [--files 400] [--megabytes 5] [--workers 1,8] [--repeats 3]
                              [--cores 8] [--ways reduce,groupby]

The process first pins itself (and so its workers) to the --cores least busy cores, as /proc/stat
shows them over a second (0: no pinning). The files are written once by bench/generate.py's
generator into bench/out/many_runs/ and kept there; every timing reads them from the page cache.
Each cluster is started, and its workers have imported talvor, before its clock starts; each of
its rounds follows a round of the loop, which its speedup is taken over.
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import subprocess
import sys
import time
from multiprocessing import Pool
from pathlib import Path

import dask
import distributed
import numpy

import talvor
import talvor.dask

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from generate import write_plot_file  # noqa: E402
from machine import load, pin_to_idle_cores  # noqa: E402

PARAMETERS = 40
# The control's work: this many units, each a pure Python loop of about 20 ms, shared out among
# the control's processes.
CONTROL_UNITS = 64
CONTROL_LOOP = 400_000


def file_path(folder: Path, number: int, megabytes: float) -> Path:
    # Half the files 12 bytes wide, half 15, so that every worker finds widths as it reads.
    return folder / f"run-{number:04d}-w{width_of(number)}-{megabytes:g}MB.plt"


def width_of(number: int) -> int:
    return 12 if number % 2 == 0 else 15


def write_one(job: tuple[Path, int, float]) -> Path:
    path, number, megabytes = job
    temporary = path.with_suffix(".tmp")
    write_plot_file(temporary, PARAMETERS, width_of(number), megabytes, seed=number + 1)
    os.replace(temporary, path)
    return path


def study_files(count: int, megabytes: float) -> list[str]:
    folder = HERE / "out" / "many_runs"
    folder.mkdir(parents=True, exist_ok=True)
    paths = [file_path(folder, number, megabytes) for number in range(count)]
    missing = [(path, number, megabytes) for number, path in enumerate(paths) if not path.exists()]
    if missing:
        print(f"writing {len(missing)} files of {megabytes:g} MB into {folder} ...", flush=True)
        with Pool(min(8, os.cpu_count() or 1)) as pool:
            for _ in pool.imap_unordered(write_one, missing):
                pass
    return [str(path) for path in paths]


def warm_page_cache(files: list[str]) -> int:
    total = 0
    for path in files:
        with open(path, "rb") as stream:
            while chunk := stream.read(1 << 20):
                total += len(chunk)
    return total


def peak(run: talvor.Run):
    return run.to_pandas().max()


def plain_loop(files: list[str]) -> dict[str, numpy.ndarray]:
    return {path: peak(talvor.read(path, threads=1)).to_numpy() for path in files}


def with_reduce_runs(files: list[str]) -> dict[str, numpy.ndarray]:
    peaks = talvor.dask.reduce_runs(files, peak)
    return {str(run): row for run, row in zip(peaks.index, peaks.to_numpy())}


def with_groupby(files: list[str]) -> dict[str, numpy.ndarray]:
    # split_out=1: one tree reduction. Left to choose, Dask shuffles the many small groups,
    # which here costs more than the reading.
    frame = talvor.dask.read_runs(files)
    peaks = frame.groupby("run", observed=True).max(split_out=1).compute()
    peaks = peaks.drop(columns="step")
    return {str(run): row for run, row in zip(peaks.index, peaks.to_numpy())}


# Dask starts its worker processes with MALLOC_TRIM_THRESHOLD_ set, which also stops the C
# library from raising its threshold for mapping large blocks: every large array a worker makes
# (pandas' arrays, and the tables below 1 MiB, which take no storage of earlier ones) is then
# mapped afresh, page by page. The rows so marked are of workers started without it.
TRIM_VARIABLE = "MALLOC_TRIM_THRESHOLD_"
TRIM_SETTING = f"distributed.nanny.pre-spawn-environ.{TRIM_VARIABLE}"
UNTRIMMED = ", workers without Dask's MALLOC_TRIM_THRESHOLD_"

WAYS = {"reduce": ("reduce_runs", with_reduce_runs),
        "groupby": ("read_runs + groupby", with_groupby)}


def control_unit(_: int) -> int:
    total = 0
    for i in range(CONTROL_LOOP):
        total += i * i
    return total


def control_scaling(processes: int, repeats: int) -> float:
    """The control's time in one process over its time in `processes` processes."""
    serial = statistics.median(timed(lambda: [control_unit(i) for i in range(CONTROL_UNITS)])[0]
                               for _ in range(repeats))
    with Pool(processes) as pool:
        pool.map(control_unit, range(processes))
        parallel = statistics.median(
            timed(pool.map, control_unit, range(CONTROL_UNITS), 1)[0] for _ in range(repeats))
    return serial / parallel


def import_talvor() -> None:
    import talvor.dask  # noqa: F401


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - start, result


def check_same(expected: dict[str, numpy.ndarray], found: dict[str, numpy.ndarray]) -> None:
    assert list(expected) == list(found), "the runs differ"
    for path, values in expected.items():
        numpy.testing.assert_array_equal(found[path].astype(numpy.float32), values, err_msg=path)


def commit() -> str:
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, check=True,
                              capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=400)
    parser.add_argument("--megabytes", type=float, default=5)
    parser.add_argument("--workers", default="1,8")
    parser.add_argument("--repeats", type=int, default=3, help="timed rounds; the median is shown")
    parser.add_argument("--cores", type=int, default=8,
                        help="pin to this many of the least busy cores (0: do not pin)")
    parser.add_argument("--ways", default="reduce,groupby",
                        help=f"the Dask ways to time, of {','.join(WAYS)}")
    args = parser.parse_args()
    worker_counts = [int(n) for n in args.workers.split(",")]
    ways = [WAYS[name] for name in args.ways.split(",")]

    pinned = pin_to_idle_cores(args.cores)
    files = study_files(args.files, args.megabytes)
    size = warm_page_cache(files)
    print(f"{len(files)} files, {size / 1e6:.0f} MB, {PARAMETERS} parameters, widths 12 and 15; "
          f"{os.cpu_count()} cores, {pinned}; load average {load()} at the start; Python "
          f"{platform.python_version()}, dask {dask.__version__}, distributed "
          f"{distributed.__version__}, commit {commit()}", flush=True)

    _, expected = timed(plain_loop, files)
    loop_times: list[float] = []
    rows = []

    for workers in worker_counts:
        control = control_scaling(workers, args.repeats)
        print(f"control, {workers} processes: {control:.2f} times one", flush=True)
        for environment, cluster_ways in (("", ways), (UNTRIMMED, ways[:1])):
            if environment:
                # Dask's nanny sets the variable in the environment of the process that starts
                # the workers, and leaves it there, for every later worker to inherit.
                os.environ.pop(TRIM_VARIABLE, None)
            with dask.config.set({TRIM_SETTING: None} if environment else {}), \
                    distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                             processes=True, dashboard_address=None,
                                             memory_limit=0) as cluster, \
                    distributed.Client(cluster) as client:
                client.wait_for_workers(workers)
                client.run(import_talvor)
                for how, way in cluster_ways:
                    # The loop's rounds and the cluster's taken in turn, so that both see the
                    # same load.
                    times, beside = [], []
                    for _ in range(args.repeats):
                        beside.append(timed(plain_loop, files)[0])
                        elapsed, found = timed(way, files)
                        check_same(expected, found)
                        times.append(elapsed)
                    median, loop = statistics.median(times), statistics.median(beside)
                    loop_times += beside
                    rows.append((how + environment, str(workers), median, loop, control))
                    print(f"{how}{environment}, {workers} workers: {median:.2f} s, the loop "
                          f"beside it {loop:.2f} s", flush=True)

    print(f"\nload average {load()} at the end\n")
    print(f"plain loop, one process: {statistics.median(loop_times):.2f} s, the median of all "
          f"{len(loop_times)} of its rounds\n")
    print("| how | workers | seconds (median) | files per second | the loop beside it (s) | "
          "speedup over the loop | time over the loop's | control's scaling | "
          "speedup over the control's |")
    print("|---|---|---|---|---|---|---|---|---|")
    for how, workers, seconds, loop, control in rows:
        speedup = loop / seconds
        print(f"| {how} | {workers} | {seconds:.2f} | {len(files) / seconds:.1f} | {loop:.2f} | "
              f"{speedup:.2f} | {1 / speedup:.2f} | {control:.2f} | {speedup / control:.2f} |")


if __name__ == "__main__":
    main()
