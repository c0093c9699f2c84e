"""Times quorval against the floor on one file, in turns, in a fresh process; prints JSON.

    python bench/pair_times.py PLOT_FILE WIDTH FLOOR_NPY PAIRS

bench/run.py runs this once per file, so that every file's pairs start from the same state of the
interpreter's allocator whatever was measured before. FLOOR_NPY holds quorval's columns as a
(parameters, blocks) float32 array, the floor's input. One round of both is not timed; then PAIRS
pairs, the one that goes first in a pair going second in the next, so that each finds the
allocator as the other left it. Every call runs with the garbage collector run before it and kept
off during it, and its time and page faults are written into arrays made beforehand.

The collector: quorval makes its lists before it fills them, the floor fills each list as it makes
the next, so a collection inside the call would walk the floor's new floats and not quorval's (10
to 30% of the floor's time on the files of 2000 parameters).

The arrays: an arena of the interpreter's object allocator stays mapped while any object lives in
it. A time kept as a Python float, made while the result still lived, would settle in the result's
memory and keep part of it mapped, so each call would find more memory mapped already than the one
before and fault less (a result's floats and list slots fault once per 4 kB, several microseconds
each on a virtual machine). Kept in arrays, every call faults as often as the one before it,
quorval's as often as the floor's.
"""

import gc
import json
import resource
import sys
import time
from array import array
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402

import peers  # noqa: E402

PAIRED = ("quorval", "floor")


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed_into(call, times, faults, index):
    gc.collect()
    gc.disable()
    try:
        faults_before = minor_faults()
        start = time.perf_counter()
        result = call()
        times[index] = time.perf_counter() - start
        faults[index] = minor_faults() - faults_before
    finally:
        gc.enable()
    del result


def paired_times(calls, pairs):
    scratch_times, scratch_faults = array("d", [0.0]), array("q", [0])
    for name in PAIRED:
        timed_into(calls[name], scratch_times, scratch_faults, 0)
    times = {name: array("d", [0.0] * pairs) for name in PAIRED}
    faults = {name: array("q", [0] * pairs) for name in PAIRED}
    for index in range(pairs):
        for name in PAIRED if index % 2 == 0 else PAIRED[::-1]:
            timed_into(calls[name], times[name], faults[name], index)
    return times, faults


def main():
    path, width, floor_npy, pairs = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    columns = np.load(floor_npy)
    calls = {"quorval": lambda: peers.read_quorval(path, width),
             "floor": lambda: peers.floor(columns)}
    times, faults = paired_times(calls, pairs)
    print(json.dumps({"times": {name: list(values) for name, values in times.items()},
                      "faults": {name: list(counts) for name, counts in faults.items()}}))


if __name__ == "__main__":
    main()
