"""Curve comparisons and regression suites: how long comparing two large runs along TIME takes
beside reading them, the peak memory of `talvor compare -x TIME`, and how `talvor regress`
scales from 1 to 8 processes.

    python bench/regress.py [--steps 163000] [--parameters 200] [--cases 400] [--repeats 3]
                            [--cpus 0-7]

The files are written once into bench/out/regress/ and kept there; every timing reads them from
the page cache. The suite runs are pinned (taskset) to --cpus, by default the 8 least busy
cores; with fewer free cores than processes, compare the speedup per core.
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy

import talvor

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from machine import idle_cores, load  # noqa: E402

OUT = HERE / "out" / "regress"
TOLERANCE = talvor.Tolerance(rtol=1e-3, atol=1e-9, x_atol=2.5e-3)
TOLERANCE_FILE = "[default]\nrtol = 1e-3\natol = 1e-9\nx_atol = 2.5e-3\n"


def signals(steps: int, parameters: int, seed: int) -> numpy.ndarray:
    """TIME every millisecond, then smooth signals of many scales, some with a step."""
    rng = numpy.random.default_rng(seed)
    time_axis = numpy.arange(steps) * 1e-3
    scale = 10.0 ** rng.uniform(-4, 7, parameters - 1)
    period = rng.uniform(5, 100, parameters - 1)
    phase = rng.uniform(0, 2 * math.pi, parameters - 1)
    jump = numpy.where(rng.random(parameters - 1) < 0.2, rng.uniform(0, time_axis[-1],
                                                                      parameters - 1), numpy.inf)
    values = numpy.empty((steps, parameters))
    values[:, 0] = time_axis
    values[:, 1:] = scale * (1.5 + numpy.sin(phase + time_axis[:, None] * 2 * math.pi / period)
                             + (time_axis[:, None] >= jump))
    return values


def write(path: Path, values: numpy.ndarray, time_shift: float = 0.0) -> None:
    """A plot file of 12-byte fields, ten per line, the time moved by time_shift."""
    steps, parameters = values.shape
    if path.exists():
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    rows = values.copy()
    rows[:, 0] += time_shift
    lines_per_block = -(-parameters // 10)
    fields = ["%12.5E"] * parameters
    block = "\n".join("".join(fields[k * 10:(k + 1) * 10]) for k in range(lines_per_block))
    temporary = path.with_suffix(".tmp")
    with open(temporary, "w", encoding="ascii") as out:
        out.write(f" TALVOR  run  {parameters}\n")
        out.write("".join(f"{j + 1:6d}  {'TIME' if j == 0 else f'PAR{j:05d}'}\n"
                          for j in range(parameters)))
        for step in range(steps):
            out.write(f" TIME STEP {step + 1}\n")
            out.write(block % tuple(rows[step]) + "\n")
    os.replace(temporary, path)


def best_of(repeats: int, work) -> float:
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def peak_megabytes(command: list[str]) -> float:
    completed = subprocess.run(["/usr/bin/time", "-v", *command], capture_output=True,
                               text=True, check=False)
    for line in completed.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split()[-1]) / 1024
    raise RuntimeError(completed.stderr)


def cpu_list(text: str) -> list[int]:
    """The cores of a taskset list such as 0-3,8."""
    cores: list[int] = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.extend(range(int(first), int(last or first) + 1))
    return cores


def least_busy_cores(count: int) -> list[int]:
    """The cores idle the longest over a second, in order."""
    return sorted(core for core, _ in idle_cores(count))


def compare_two_runs(args: argparse.Namespace) -> None:
    values = signals(args.steps, args.parameters, seed=1)
    reference = OUT / f"reference-{args.steps}x{args.parameters}.plt"
    candidate = OUT / f"candidate-{args.steps}x{args.parameters}.plt"
    write(reference, values)
    # The candidate's time steps come 1 ms later: every value moves, the curves agree.
    write(candidate, values, time_shift=1e-3)
    del values
    runs: list[talvor.Run] = []
    read_seconds = best_of(args.repeats, lambda: runs.__setitem__(
        slice(None), [talvor.read(reference), talvor.read(candidate)]))
    comparisons: list[talvor.Comparison] = []
    compare_seconds = best_of(args.repeats, lambda: comparisons.append(
        talvor.compare(runs[0], runs[1], x="TIME", tolerance=TOLERANCE)))
    step_seconds = best_of(args.repeats, lambda: talvor.compare(runs[0], runs[1], rtol=1e-3))
    size = reference.stat().st_size / 1e6
    print(f"two runs of {args.parameters} parameters x {args.steps} steps "
          f"({size:.0f} MB each), {TOLERANCE}")
    print(f"  read both                     {read_seconds:7.2f} s")
    print(f"  compare along TIME            {compare_seconds:7.2f} s   "
          f"{compare_seconds / read_seconds:5.2f} x the read   "
          f"(agree: {comparisons[-1].agree})")
    print(f"  compare step by step          {step_seconds:7.2f} s   "
          f"{step_seconds / read_seconds:5.2f} x the read")
    talvor_command = [sys.executable, "-m", "talvor"]
    info = peak_megabytes([*talvor_command, "info", str(reference)])
    along = peak_megabytes([*talvor_command, "compare", str(reference), str(candidate), "-x",
                            "TIME", "--rtol", "1e-3"])
    tables = 2 * args.steps * args.parameters * 4 / 2**20
    print(f"  peak memory: info of one      {info:7.0f} MB")
    print(f"  peak memory: compare -x TIME  {along:7.0f} MB   (the two tables: {tables:.0f} MB)")


def suite(args: argparse.Namespace) -> None:
    steps, parameters = 2000, 50
    folders = [OUT / f"suite-{args.cases}" / side for side in ("baseline", "candidate")]
    values = signals(steps, parameters, seed=2)
    for number in range(args.cases):
        for folder, shift in zip(folders, (0.0, 1e-3)):
            write(folder / f"case-{number:04d}.plt", values, time_shift=shift)
    tolerances = OUT / "tolerances.toml"
    tolerances.write_text(TOLERANCE_FILE, encoding="ascii")
    cores = args.cpus or ",".join(map(str, least_busy_cores(8)))
    command = ["taskset", "-c", cores, sys.executable, "-m", "talvor", "regress",
               str(folders[0]), str(folders[1]), "-x", "TIME", "--tolerances", str(tolerances)]
    seconds = {}
    for jobs in (1, 8):
        def run() -> None:
            completed = subprocess.run([*command, "--jobs", str(jobs)], capture_output=True,
                                       text=True, check=False)
            if completed.returncode != 0:
                raise RuntimeError(completed.stdout[-2000:] + completed.stderr[-2000:])
        seconds[jobs] = best_of(args.repeats, run)
    used = len(cpu_list(cores))
    speedup = seconds[1] / seconds[8]
    print(f"regress over {args.cases} case pairs of {parameters} parameters x {steps} steps, "
          f"pinned to cores {cores}")
    print(f"  --jobs 1                      {seconds[1]:7.2f} s")
    print(f"  --jobs 8                      {seconds[8]:7.2f} s   {speedup:5.2f} x faster, "
          f"{speedup / min(8, used):4.2f} per core")
    print(f"  load average now: {load().split()[0]} "
          f"on {os.cpu_count()} cores")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=163_000)
    parser.add_argument("--parameters", type=int, default=200)
    parser.add_argument("--cases", type=int, default=400)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cpus", default=None, help="the cores for taskset, such as 0-7")
    parser.add_argument("--skip-suite", action="store_true")
    args = parser.parse_args()
    compare_two_runs(args)
    if not args.skip_suite:
        suite(args)


if __name__ == "__main__":
    main()
