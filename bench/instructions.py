"""Counts the instructions quorval spends per value, under valgrind's callgrind.

    python bench/instructions.py [--python PYTHON] [--files DIR]

Time on a shared machine varies by a quarter from run to run; the instructions a call executes do
not, so this is the figure to steer the reader by. For each of three files from the benchmark's own
generator (about 480,000 values each), three processes run under `valgrind --tool=callgrind`:

- import alone: the interpreter starting and importing quorval;
- import and read: the same, then one `native_read_talvor` call;
- import and the floor: the same columns built from `array('f')` columns with `tolist()`, which
  makes one `PyFloat_FromDouble` and one slot store per value, as the module's conversion does.
  The setup (reading the values into the arrays) is not collected: only `array_array_tolist`.

The whole call is the read process less the import alone; the reader is the whole call less the
floor. The interpreter is PYTHON (default: this one), which must import quorval.
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402

# (parameters, width): about 480,000 values each.
SHAPES = [(23, 12), (500, 15), (2000, 12)]
TARGET_VALUES = 480_000

IMPORT = "import os, sys\nimport quorval\n"
# Every process leaves by os._exit, so that no figure counts the interpreter's finalisation or
# the release of the result.
LEAVE = "os._exit(0)\n"
READ = IMPORT + "result = quorval.native_read_talvor(sys.argv[1], int(sys.argv[2]))\n"
FLOOR = IMPORT + (
    "from array import array\n"
    "columns = [array('f', c) for c in quorval.native_read_talvor(sys.argv[1], int(sys.argv[2]))]\n"
    "result = [c.tolist() for c in columns]\n"
)


def plot_file(directory, n, width):
    """The generated file for this shape, made once: blocks enough for about TARGET_VALUES."""
    path = directory / f"instructions-n{n}-w{width}.plt"
    if not path.exists():
        blocks = round(TARGET_VALUES / n)
        header = len(f" TALVOR  run  {n}\n") + n * len(f"{1:6d}  PAR{1:05d}\n")
        block = len(" TIME = 0.0000E+00   STEP 1\n") + n * width + math.ceil(n / 10)
        # The generator writes until the size is reached; aim at the middle of the last block.
        megabytes = (header + (blocks - 0.5) * block) / 1e6
        partial = path.with_suffix(".partial")
        generate.write_plot_file(partial, n, width, megabytes)
        partial.rename(path)
    return path


def instructions(python, script, args, collect=None):
    """Instructions executed by `python -c script args` under callgrind, children not traced."""
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "callgrind.out"
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        if collect:
            command += ["--collect-atstart=no", f"--toggle-collect={collect}"]
        command += [python, "-c", script + LEAVE, *args]
        run = subprocess.run(command, capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit(f"{' '.join(command)} failed:\n{run.stderr}")
        summary = re.search(r"^summary:\s+(\d+)", out.read_text(), re.M)
        return int(summary.group(1))


def count_values(python, path, width):
    script = READ + "print(sum(map(len, result)))\n"
    run = subprocess.run([python, "-c", script, str(path), str(width)], capture_output=True,
                         text=True, check=True)
    return int(run.stdout)


def geometric_mean(values):
    return math.exp(sum(map(math.log, values)) / len(values))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="interpreter that has quorval")
    parser.add_argument("--files", type=Path, default=HERE / "out" / "files")
    args = parser.parse_args(argv)
    args.files.mkdir(parents=True, exist_ok=True)
    # One thread of the interpreter's own allocator arenas and no hash randomisation: the same
    # count on every run.
    os.environ["PYTHONHASHSEED"] = "0"
    whole_figures, floor_figures, reader_figures = [], [], []
    print(f"{'file':26} {'values':>8} {'whole/value':>12} {'floor/value':>12} "
          f"{'reader/value':>13}")
    for n, width in SHAPES:
        path = plot_file(args.files, n, width)
        values = count_values(args.python, path, width)
        call_args = [str(path), str(width)]
        alone = instructions(args.python, IMPORT, [])
        read = instructions(args.python, READ, call_args)
        floor = instructions(args.python, FLOOR, call_args, collect="array_array_tolist")
        whole = (read - alone) / values
        floor_per_value = floor / values
        reader = whole - floor_per_value
        whole_figures.append(whole)
        floor_figures.append(floor_per_value)
        reader_figures.append(reader)
        print(f"{path.name:26} {values:8d} {whole:12.1f} {floor_per_value:12.1f} {reader:13.1f}",
              flush=True)
    print(f"reader instructions per value, geometric mean: {geometric_mean(reader_figures):.1f} "
          f"(whole call {geometric_mean(whole_figures):.1f}, "
          f"floor {geometric_mean(floor_figures):.1f})")


if __name__ == "__main__":
    main()
