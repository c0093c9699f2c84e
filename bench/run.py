"""Times quorval against the other ways to read a TALVOR plot file, on the same files.

    python bench/run.py [--quick] [--sizes 25,75] [--repeats 3] [--json OUT] [--report]

Readers: quorval; a pure-Python readline loop; numpy; pandas.read_fwf; the floor (building
quorval's list of lists of floats from an already parsed float32 array); reading the bytes alone.
Each peer's result is checked against quorval's, bit for bit after rounding to float32, before
anything is timed. Then every peer runs once as a warm-up and the peers take turns, round after
round, on each file; quorval and the floor take turns, in pairs, in a fresh process per file
(bench/pair_times.py); the medians are reported. Peak memory is measured in a fresh process per
reader (bench/memory_probe.py). --report also writes docs/benchmark.md and docs/benchmark.png.
"""

import argparse
import gc
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402
import peers  # noqa: E402

SHAPES = [(23, 12), (500, 12), (2000, 12), (23, 15), (500, 15), (2000, 15)]
ORDER = ["quorval", "floor", "bytes", "numpy", "python", "pandas"]
PAIRED = ("quorval", "floor")
PEERS = [name for name in ORDER if name not in PAIRED]
FAST = {"bytes"}


def shape_list(text):
    """[(n, w), ...] from "23x12,2000x15"."""
    shapes = []
    for item in text.split(","):
        n, _, width = item.partition("x")
        shapes.append((int(n), int(width)))
    return shapes


def plot_file(out_dir, n, width, megabytes, crlf):
    """The cached generated file for this shape and size (the generator is seeded)."""
    eol = "crlf" if crlf else "lf"
    path = out_dir / f"talvor-n{n}-w{width}-{megabytes:g}MB-{eol}.plt"
    if not path.exists():
        partial = path.with_suffix(".partial")
        generate.write_plot_file(partial, n, width, megabytes, crlf=crlf)
        partial.rename(path)
    return path


def timed(call):
    """Seconds of one call, the collector run before it and kept off during it (as for quorval
    and the floor in bench/pair_times.py)."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    del result
    return elapsed


def paired_times(path, width, columns_f32, pairs):
    """quorval and the floor in turns, in a fresh process (bench/pair_times.py): how often a call
    faults hangs on the allocator's state, which in this process hangs on what ran before."""
    with tempfile.TemporaryDirectory() as scratch:
        floor_npy = Path(scratch) / "columns.npy"
        np.save(floor_npy, columns_f32)
        command = [sys.executable, str(HERE / "pair_times.py"), str(path), str(width),
                   str(floor_npy), str(pairs)]
        output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    found = json.loads(output.splitlines()[-1])
    return found["times"], found["faults"]


def callers(path, width, columns_f32):
    calls = {name: (lambda reader=reader: reader(str(path), width)) for name, reader in
             peers.READERS.items()}
    calls["floor"] = lambda: peers.floor(columns_f32)
    return calls


def check_results(path, width, reference):
    """Bit mismatches of each peer against quorval's columns (0 means the same result)."""
    found = {}
    for name in ("python", "numpy", "pandas"):
        result = peers.READERS[name](str(path), width)
        found[name] = peers.mismatches(reference, peers.as_columns(name, result))
        del result
    found["floor"] = peers.mismatches(reference, peers.as_columns("floor", peers.floor(reference)))
    return found


def peak_memory(path, width, floor_npy):
    peaks = {}
    for name in ORDER:
        command = [sys.executable, str(HERE / "memory_probe.py"), name, str(path), str(width)]
        if name == "floor":
            command.append(str(floor_npy))
        output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        peaks[name] = json.loads(output.splitlines()[-1])["peak_growth"]
    return peaks


def measure_file(path, n, width, repeats, inner, with_memory):
    reference = peers.as_columns("quorval", peers.read_quorval(str(path), width))
    blocks = reference.shape[1] if n else 0
    mismatched = check_results(path, width, reference)
    for name, count in mismatched.items():
        if count:
            print(f"  {name}: {count} values differ from quorval's", flush=True)
    calls = callers(path, width, reference)
    for name in PEERS:
        timed(calls[name])
    times = {name: [] for name in PEERS}
    for round_index in range(repeats):
        # A different reader goes first each round, so none always follows the same one.
        shift = round_index % len(PEERS)
        for name in PEERS[shift:] + PEERS[:shift]:
            # The readers that take about a second or less get more samples at little cost.
            for _ in range(inner if name in FAST else 1):
                times[name].append(timed(calls[name]))
    # An even count, so that each goes first as often as second.
    paired, faults = paired_times(path, width, reference, 2 * math.ceil(repeats * inner / 2))
    times.update(paired)
    times = {name: times[name] for name in ORDER}
    entry = {
        "file": path.name,
        "parameters": n,
        "width": width,
        "bytes": path.stat().st_size,
        "blocks": blocks,
        "values": blocks * n,
        "mismatches": mismatched,
        "times": times,
        "median": {name: statistics.median(values) for name, values in times.items()},
        "faults": faults,
    }
    if with_memory:
        floor_npy = path.with_suffix(".columns.npy")
        np.save(floor_npy, reference)
        try:
            entry["peak_growth"] = peak_memory(path, width, floor_npy)
        finally:
            floor_npy.unlink()
    return entry


def geometric_mean(values):
    values = list(values)
    return math.exp(sum(map(math.log, values)) / len(values)) if values else float("nan")


def summarise(entries):
    by_shape = {}
    for entry in entries:
        ratio = entry["median"]["quorval"] / entry["median"]["floor"]
        by_shape.setdefault((entry["parameters"], entry["width"]), []).append(ratio)
    memory = [e["peak_growth"]["quorval"] / e["peak_growth"]["floor"] for e in entries
              if "peak_growth" in e and e["peak_growth"]["floor"] > 0]
    per_shape = [geometric_mean(ratios) for ratios in by_shape.values()]
    return {
        "quorval_over_floor_geomean": geometric_mean(per_shape),
        "quorval_over_floor_spread": max(per_shape) / min(per_shape),
        "memory_quorval_over_floor_geomean": geometric_mean(memory) if memory else None,
    }


def print_entry(entry):
    values, size = entry["values"], entry["bytes"]
    print(f"{entry['file']}: n={entry['parameters']} w={entry['width']} "
          f"{size / 1e6:.1f} MB, {entry['blocks']} blocks, {values} values")
    quorval = entry["median"]["quorval"]
    floor = entry["median"]["floor"]
    print(f"  {'reader':8} {'ns/value':>9} {'MB/s':>8} {'Mvalues/s':>10} {'/quorval':>9} "
          f"{'peak MB':>8}")
    for name in ORDER:
        seconds = entry["median"][name]
        peak = entry.get("peak_growth", {}).get(name)
        peak_text = f"{peak / 1e6:8.1f}" if peak is not None else f"{'-':>8}"
        print(f"  {name:8} {seconds / values * 1e9:9.1f} {size / seconds / 1e6:8.1f} "
              f"{values / seconds / 1e6:10.2f} {seconds / quorval:9.2f} {peak_text}")
    faults = " ".join(f"{name} {statistics.median(counts) / values * 1000:.2f}"
                      for name, counts in entry["faults"].items())
    print(f"  page faults per 1000 values, median: {faults}")
    print(f"  quorval/floor = {quorval / floor:.2f}", flush=True)


def machine():
    affinity = sorted(os.sched_getaffinity(0))
    return {
        "python": platform.python_version(),
        "numpy": np.__version__,
        "pandas": __import__("pandas").__version__,
        "processor": platform.processor() or platform.machine(),
        "cores_used": affinity,
        "cores": os.cpu_count(),
        "load_average": os.getloadavg()[0],
        "commit": subprocess.run(["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"],
                                 capture_output=True, text=True).stdout.strip(),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one file of about 10 MB per shape")
    parser.add_argument("--sizes", default="25,75", help="file sizes in MB, comma-separated")
    parser.add_argument("--repeats", type=int, default=3, help="timed rounds per file")
    parser.add_argument("--inner", type=int, default=3,
                        help="calls per round of bytes; quorval and the floor take repeats x inner "
                             "pairs, rounded up to an even count")
    parser.add_argument("--shapes", type=shape_list, default=SHAPES,
                        help="the shapes, in the order measured, as NxW,NxW,... "
                             "(default: 23x12,500x12,2000x12,23x15,500x15,2000x15)")
    parser.add_argument("--crlf", action="store_true", help="CRLF line ends instead of LF")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory probes")
    parser.add_argument("--files", type=Path, default=HERE / "out" / "files")
    parser.add_argument("--json", type=Path, help="write the results here")
    parser.add_argument("--report", action="store_true",
                        help="also write docs/benchmark.md and docs/benchmark.png")
    args = parser.parse_args(argv)
    sizes = [10.0] if args.quick else [float(size) for size in args.sizes.split(",")]
    args.files.mkdir(parents=True, exist_ok=True)
    where = machine()
    entries = []
    for n, width in args.shapes:
        for megabytes in sizes:
            path = plot_file(args.files, n, width, megabytes, args.crlf)
            entry = measure_file(path, n, width, args.repeats, args.inner,
                                 not args.no_memory and megabytes == max(sizes))
            print_entry(entry)
            entries.append(entry)
    results = {"machine": where, "repeats": args.repeats, "inner": args.inner, "crlf": args.crlf,
               "command": " ".join([Path(sys.argv[0]).name] + sys.argv[1:]),
               "entries": entries, "summary": summarise(entries)}
    summary = results["summary"]
    print(f"quorval/floor, geometric mean over the shapes: "
          f"{summary['quorval_over_floor_geomean']:.2f}")
    print(f"the worst shape's quorval/floor over the best's: "
          f"{summary['quorval_over_floor_spread']:.2f}")
    if summary["memory_quorval_over_floor_geomean"] is not None:
        print(f"peak memory quorval/floor, geometric mean: "
              f"{summary['memory_quorval_over_floor_geomean']:.2f}")
    json_path = args.json or (HERE / "out" / "results.json" if args.report else None)
    if json_path:
        json_path.parent.mkdir(parents=True, exist_ok=True)
        json_path.write_text(json.dumps(results, indent=1))
    if args.report:
        import plot

        plot.write_report(results, HERE.parent / "docs")


if __name__ == "__main__":
    main()
