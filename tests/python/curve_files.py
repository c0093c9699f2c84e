"""Plot files written from arrays, for the tests of curve comparisons and regression suites."""

import math
from pathlib import Path

WIDTH = 15


def field(value):
    """A value in a field of 15 bytes, as a Fortran 1P E15.8 writer prints it."""
    if math.isnan(value):
        return "nan".rjust(WIDTH)
    if math.isinf(value):
        return ("inf" if value > 0 else "-inf").rjust(WIDTH)
    return f"{value:{WIDTH}.8E}"


def plot_text(columns, title="a run"):
    """The text of a plot file of named columns (a dict of equal-length sequences)."""
    names = list(columns)
    lines = [f"{title}   {len(names)}", *(f"  {j + 1}  {name}" for j, name in enumerate(names))]
    steps = len(next(iter(columns.values()))) if names else 0
    for step in range(steps):
        lines.append(f" TIME STEP {step + 1}")
        row = [field(float(columns[name][step])) for name in names]
        for start in range(0, len(row), 10):
            lines.append("".join(row[start:start + 10]))
    return "\n".join(lines) + "\n"


def write_run(path, columns, title="a run"):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(plot_text(columns, title), encoding="utf-8")
    return path
