"""Reads the sample plot file next to this script and prints a short summary of it.

    python examples/read_sample.py [PLOT_FILE [N_DIGITS]]
"""

import sys
from pathlib import Path

import quorval


def parameter_names(path, count):
    # The module returns values only; the names are the last token of each line after the first.
    with open(path, encoding="utf-8") as plot_file:
        lines = plot_file.read().splitlines()[1 : count + 1]
    return [line.split()[-1] if line.split() else "" for line in lines]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).with_name("sample.plt"))
    n_digits = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    columns = quorval.native_read_talvor(path, n_digits)
    steps = len(columns[0]) if columns else 0
    print(f"{path}: {len(columns)} parameters, {steps} time steps")
    for name, column in zip(parameter_names(path, len(columns)), columns):
        if column:
            print(f"  {name:<12} first {column[0]:>14.6g}   last {column[-1]:>14.6g}")
        else:
            print(f"  {name:<12} no values")


if __name__ == "__main__":
    main()
