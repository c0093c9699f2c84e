"""What reading a few chosen columns costs beside reading the whole file, through talvor.read.

    python bench/chosen_columns.py [--python PYTHON] [--files DIR] [--megabytes 100]

Two figures for a file of 200 parameters, read whole and with parameters= naming 2 of them:

- instructions per value, under valgrind's callgrind (the interpreter starting and importing
  talvor taken off), on a file of about 480,000 values: time varies too much on a shared machine
  to tell a few percent, the instructions do not;
- the growth of the peak resident memory (VmHWM) over the resident size before the call, in a
  fresh process per read, on a file of --megabytes, with the run kept alive.

The interpreter is PYTHON (default: this one), which must import talvor; to compare two builds,
run this once with each.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402

PARAMETERS = 200
WIDTH = 12
CHOSEN = ["PAR00002", "PAR00150"]
INSTRUCTION_VALUES = 480_000

IMPORT = "import os, sys\nimport talvor\n"
# Leaving by os._exit: neither the interpreter's finalisation nor the run's release is counted.
LEAVE = "os._exit(0)\n"
WHOLE = IMPORT + "run = talvor.read(sys.argv[1], 12)\n"
CHOSEN_READ = IMPORT + f"run = talvor.read(sys.argv[1], 12, parameters={CHOSEN!r})\n"

PEAK = """
import ctypes, json, os, re, sys
ctypes.CDLL(None).mallopt(-3, 128 * 1024)  # glibc's mmap threshold fixed: no heap kept back
import talvor

def kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}:\\s+(\\d+) kB", status.read(), re.M).group(1))

try:
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
except OSError:
    pass
before = kib("VmRSS")
run = talvor.read(sys.argv[1], 12, parameters=json.loads(sys.argv[2]))
print(json.dumps({"growth": (kib("VmHWM") - before) * 1024, "table": run._table.nbytes,
                  "steps": run.steps}))
"""


def plot_file(directory, megabytes):
    path = directory / f"chosen-n{PARAMETERS}-{megabytes:g}MB.plt"
    if not path.exists():
        partial = path.with_suffix(".partial")
        generate.write_plot_file(partial, PARAMETERS, WIDTH, megabytes)
        partial.rename(path)
    return path


def instructions(python, script, args):
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "callgrind.out"
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", python, "-c",
                   script + LEAVE, *args]
        run = subprocess.run(command, capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit(f"{' '.join(command)} failed:\n{run.stderr}")
        return int(re.search(r"^summary:\s+(\d+)", out.read_text(), re.M).group(1))


def peak(python, path, chosen):
    run = subprocess.run([python, "-c", PEAK, str(path), json.dumps(chosen)], check=True,
                         capture_output=True, text=True)
    return json.loads(run.stdout)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="interpreter that has talvor")
    parser.add_argument("--files", type=Path, default=HERE / "out" / "files")
    parser.add_argument("--megabytes", type=float, default=100.0)
    args = parser.parse_args(argv)
    args.files.mkdir(parents=True, exist_ok=True)
    os.environ["PYTHONHASHSEED"] = "0"

    # Blocks enough for about INSTRUCTION_VALUES values.
    small = plot_file(args.files, INSTRUCTION_VALUES / PARAMETERS * (PARAMETERS * 12.1 + 30) / 1e6)
    values = INSTRUCTION_VALUES
    alone = instructions(args.python, IMPORT, [])
    whole = (instructions(args.python, WHOLE, [str(small)]) - alone) / values
    chosen = (instructions(args.python, CHOSEN_READ, [str(small)]) - alone) / values
    print(f"instructions per value of the file ({small.name}):")
    print(f"  whole {whole:8.1f}   2 of {PARAMETERS} chosen {chosen:8.1f}   "
          f"chosen/whole {chosen / whole:.3f}")

    large = plot_file(args.files, args.megabytes)
    whole_peak = peak(args.python, large, None)
    chosen_peak = peak(args.python, large, CHOSEN)
    mib = 2 ** 20
    print(f"peak memory growth ({large.name}, {whole_peak['steps']} steps):")
    print(f"  whole {whole_peak['growth'] / mib:8.1f} MiB (table {whole_peak['table'] / mib:.1f})"
          f"   2 of {PARAMETERS} chosen {chosen_peak['growth'] / mib:8.1f} MiB "
          f"(table {chosen_peak['table'] / mib:.2f})   "
          f"chosen/whole {chosen_peak['growth'] / whole_peak['growth']:.3f}")


if __name__ == "__main__":
    main()
