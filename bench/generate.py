"""Writes seeded, realistic TALVOR plot files for the benchmarks.

    python bench/generate.py OUT.plt --parameters 500 --width 12 --megabytes 50 [--crlf] [--seed 1]

The values look like what a Fortran 1P E12.5 / E15.8 writer prints: six or nine significant
digits, a negative value filling its field and touching the one before, zeros as 0.00000E+00,
tiny and large exponents, three-digit exponents with one digit less in the mantissa so that the
value still fits its field. Each parameter has its own character (a smooth positive signal, a
signal oscillating around zero, a constant zero, a tiny or a huge magnitude), as in the output of
a transient simulation, so that the parser meets the same mix of branches as on real files.
"""

import argparse
import math
import random
import sys
from pathlib import Path

KINDS = ("smooth", "smooth", "smooth", "signed", "signed", "zero", "tiny", "huge", "wide")


def significant_digits(width):
    # 12 bytes hold "-d.dddddE+xx" (6 digits), 15 bytes "-d.ddddddddE+xx" (9 digits).
    return 6 if width == 12 else 9 if width == 15 else max(1, width - 6)


def fortran_e(value, width):
    """The text a Fortran 1P Ew.d edit descriptor writes for `value`, right-aligned in `width`."""
    if value == 0.0:
        return f"{0.0:{width}.{significant_digits(width) - 1}E}"
    digits = significant_digits(width)
    text = f"{value:.{digits - 1}E}"
    if len(text) > width:
        # A three-digit exponent costs one mantissa digit, as a writer that keeps the exponent
        # letter must pay for it.
        text = f"{value:.{digits - 1 - (len(text) - width)}E}"
    return text.rjust(width)


class Parameter:
    """One plotted quantity: a seeded signal evaluated once per time step."""

    def __init__(self, rng):
        self.kind = rng.choice(KINDS)
        exponent = {
            "smooth": rng.uniform(-4, 7),
            "signed": rng.uniform(-6, 4),
            "zero": 0.0,
            "tiny": rng.uniform(-120, -38),
            "huge": rng.uniform(20, 37),
            "wide": rng.uniform(-30, 30),
        }[self.kind]
        self.scale = 10.0 ** exponent
        self.period = rng.uniform(50, 5000)
        self.phase = rng.uniform(0, 2 * math.pi)
        self.noise = rng.uniform(1e-4, 1e-2)

    def value(self, step, rng):
        if self.kind == "zero":
            return 0.0
        wave = math.sin(self.phase + step * 2 * math.pi / self.period)
        if self.kind == "signed":
            return self.scale * (wave + rng.gauss(0, self.noise))
        if self.kind == "wide":
            return self.scale * rng.uniform(-1, 1) * 10.0 ** rng.uniform(-8, 8)
        return self.scale * (1.5 + wave) * (1 + rng.gauss(0, self.noise))


def block_lines(parameters, width, step, rng):
    fields = [fortran_e(p.value(step, rng), width) for p in parameters]
    for start in range(0, len(fields), 10):
        yield "".join(fields[start : start + 10])


def write_plot_file(path, parameters, width, megabytes, seed=1, crlf=False):
    """Writes the file and returns (number of blocks, number of bytes)."""
    rng = random.Random(seed * 1_000_003 + parameters * 31 + width)
    params = [Parameter(rng) for _ in range(parameters)]
    eol = "\r\n" if crlf else "\n"
    target = int(megabytes * 1_000_000)
    written = 0
    blocks = 0
    with open(path, "w", encoding="ascii", newline="") as out:
        head = [f" TALVOR  run  {parameters}"]
        head += [f"{j + 1:6d}  PAR{j + 1:05d}" for j in range(parameters)]
        text = eol.join(head) + eol
        out.write(text)
        written += len(text)
        while written < target:
            time = blocks * 1.0e-3
            lines = [f" TIME = {time:10.4E}   STEP {blocks + 1}"]
            lines += block_lines(params, width, blocks, rng)
            text = eol.join(lines) + eol
            out.write(text)
            written += len(text)
            blocks += 1
    return blocks, written


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path)
    parser.add_argument("--parameters", type=int, default=23)
    parser.add_argument("--width", type=int, default=12, choices=(12, 15))
    parser.add_argument("--megabytes", type=float, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--crlf", action="store_true")
    args = parser.parse_args(argv)
    blocks, size = write_plot_file(
        args.out, args.parameters, args.width, args.megabytes, args.seed, args.crlf
    )
    print(f"{args.out}: {args.parameters} parameters, {blocks} blocks, {size} bytes")


if __name__ == "__main__":
    sys.exit(main())
