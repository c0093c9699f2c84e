"""Reads and reduces many plot files (the maximum of every parameter of each run): first in a plain
loop in one process, then with talvor.dask.read_runs on LocalClusters of 1, 2, 4 and 8 worker
processes of one thread each. Prints files per second and the speedup over the loop.

    python bench/many_runs.py [--files 400] [--megabytes 5] [--workers 1,2,4,8] [--repeats 3]

The files are written once by bench/generate.py's generator into bench/out/many_runs/ and kept
there; every timing reads them from the page cache. Each cluster is started, and its workers
have imported talvor, before its clock starts.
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

PARAMETERS = 40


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


def plain_loop(files: list[str]) -> dict[str, numpy.ndarray]:
    return {path: talvor.read(path).to_pandas().max().to_numpy() for path in files}


def on_cluster(client: distributed.Client, files: list[str]) -> dict[str, numpy.ndarray]:
    # split_out=1: one tree reduction. Left to choose, Dask shuffles the many small groups,
    # which here costs more than the reading.
    frame = talvor.dask.read_runs(files)
    peaks = frame.groupby("run", observed=True).max(split_out=1).compute()
    peaks = peaks.drop(columns="step")
    return {str(run): row for run, row in zip(peaks.index, peaks.to_numpy())}


def import_talvor() -> None:
    import talvor.dask  # noqa: F401


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - start, result


def check_same(expected: dict[str, numpy.ndarray], found: dict[str, numpy.ndarray]) -> None:
    assert expected.keys() == found.keys(), "the runs differ"
    for path, values in expected.items():
        numpy.testing.assert_array_equal(found[path].astype(numpy.float32), values, err_msg=path)


def load() -> str:
    with open("/proc/loadavg") as stream:
        return " ".join(stream.read().split()[:3])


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
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--repeats", type=int, default=3, help="timed rounds; the median is shown")
    args = parser.parse_args()
    worker_counts = [int(n) for n in args.workers.split(",")]

    files = study_files(args.files, args.megabytes)
    size = warm_page_cache(files)
    print(f"{len(files)} files, {size / 1e6:.0f} MB, {PARAMETERS} parameters, widths 12 and 15; "
          f"{os.cpu_count()} cores, load average {load()} at the start; Python "
          f"{platform.python_version()}, dask {dask.__version__}, distributed "
          f"{distributed.__version__}, commit {commit()}", flush=True)

    loop_times = []
    for _ in range(args.repeats):
        elapsed, expected = timed(plain_loop, files)
        loop_times.append(elapsed)
    loop = statistics.median(loop_times)
    rows = [("plain loop, one process", "-", loop, 1.0)]
    print(f"plain loop: {loop:.2f} s", flush=True)

    for workers in worker_counts:
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None, memory_limit=0) as cluster, \
                distributed.Client(cluster) as client:
            client.wait_for_workers(workers)
            client.run(import_talvor)
            times = []
            for _ in range(args.repeats):
                elapsed, found = timed(on_cluster, client, files)
                check_same(expected, found)
                times.append(elapsed)
        median = statistics.median(times)
        rows.append((f"LocalCluster, {workers} worker process{'es' if workers > 1 else ''}",
                     str(workers), median, loop / median))
        print(f"{workers} workers: {median:.2f} s", flush=True)

    print(f"\nload average {load()} at the end\n")
    print("| how | workers | seconds (median) | files per second | speedup over the loop |")
    print("|---|---|---|---|---|")
    for how, workers, seconds, speedup in rows:
        print(f"| {how} | {workers} | {seconds:.2f} | {len(files) / seconds:.1f} | "
              f"{speedup:.2f} |")


if __name__ == "__main__":
    main()
