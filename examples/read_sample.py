"""Reads the sample plot file next to this script and prints a short summary of it.

    python examples/read_sample.py [PLOT_FILE [N_DIGITS]]

Without N_DIGITS the field width is found from the file's first block.
"""

import sys
from pathlib import Path

import talvor


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).with_name("sample.plt"))
    n_digits = int(sys.argv[2]) if len(sys.argv) > 2 else None
    try:
        run = talvor.read(path, n_digits)
    except talvor.PlotFileError as error:
        sys.exit(f"cannot read {error}")
    print(f"{run.path}: {run.title!r}, {len(run.names)} parameters, {run.steps} time steps, "
          f"fields {run.n_digits} bytes wide")
    for name, column in zip(run.names, run.columns):
        if column:
            print(f"  {name:<12} first {column[0]:>14.6g}   last {column[-1]:>14.6g}")
        else:
            print(f"  {name:<12} no values")


if __name__ == "__main__":
    main()
