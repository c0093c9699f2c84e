"""Prints how much one reader's call grows the peak resident memory of a fresh process.

    python bench/memory_probe.py READER PLOT_FILE WIDTH [FLOOR_NPY]

Everything is imported first; then the peak (VmHWM) is reset to the current resident size by
writing 5 to /proc/self/clear_refs, the reader runs once with its result kept alive, and the growth
of the peak over the resident size before the call is printed in bytes, as JSON. The floor reads
its parsed float32 array from FLOOR_NPY before the reset, so only building the lists counts.
"""

import json
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import pandas  # noqa: E402,F401

import peers  # noqa: E402


def status_kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}:\s+(\d+) kB", status.read(), re.M).group(1))


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def main():
    name, path, width = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if name == "floor":
        columns = np.load(sys.argv[4])

        def call():
            return peers.floor(columns)

    else:
        reader = peers.READERS[name]

        def call():
            return reader(path, width)

    reset = reset_peak()
    before = status_kib("VmRSS")
    result = call()
    peak = status_kib("VmHWM")
    print(json.dumps({"reader": name, "peak_growth": (peak - before) * 1024, "reset": reset}))
    del result


if __name__ == "__main__":
    main()
