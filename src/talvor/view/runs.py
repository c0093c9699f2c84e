"""The runs a viewer or a report shows: each file read once, its columns made contiguous as they
are first drawn, and read again when the file has changed (grown) since."""

from __future__ import annotations

import os
from typing import Optional, Sequence

import numpy

from talvor._styles import short_names
from talvor.many import read_many
from talvor.run import Run, read
from talvor.view.downsample import Abscissa, Array

STEP = "step"


class Shown:
    """One run as drawn: the file's short name, its values and what has been made of them."""

    def __init__(self, path: str, name: str, run: Run) -> None:
        self.path = path
        self.name = name
        self.run = run
        # Bumped at each new reading, so that a page can tell it has an older one drawn.
        self.generation = 0
        self._stamp = _stamp(path)
        self._columns: dict[str, Array] = {}
        self._abscissae: dict[Optional[str], Abscissa] = {}

    @property
    def steps(self) -> int:
        return self.run.steps

    def has(self, name: str) -> bool:
        return name in self.run.unique_names

    def column(self, name: str) -> Array:
        """The parameter's values, contiguous, as the downsampler needs them."""
        column = self._columns.get(name)
        if column is None:
            index = self.run.unique_names.index(name)
            column = numpy.ascontiguousarray(self.run.to_numpy()[:, index])
            self._columns[name] = column
        return column

    def abscissa(self, x: Optional[str]) -> Abscissa:
        """The run's x: a parameter named so, or the step numbers for None or a parameter the
        run lacks."""
        key = x if x is not None and self.has(x) else None
        found = self._abscissae.get(key)
        if found is None:
            found = Abscissa(self.steps, None if key is None else self.column(key))
            self._abscissae[key] = found
        return found

    def changed(self) -> bool:
        return _stamp(self.path) != self._stamp

    def reload(self, n_digits: Optional[int]) -> None:
        """Reads the file again; raises PlotFileError and keeps the old run when it cannot."""
        stamp = _stamp(self.path)
        self.run = read(self.path, n_digits if n_digits is not None else self.run.n_digits)
        self._stamp = stamp
        self._columns.clear()
        self._abscissae.clear()
        self.generation += 1


def shown_runs(paths: Sequence[str], n_digits: Optional[int]) -> list[Shown]:
    """Reads the files side by side (raising PlotFileError for the first in order that cannot
    be read)."""
    names = short_names(paths)
    runs = read_many(paths, n_digits)
    return [Shown(path, name, run) for path, name, run in zip(paths, names, runs)]


def all_parameters(runs: Sequence[Shown]) -> list[str]:
    """The unique names of every run, those of the first run first, each once."""
    seen: dict[str, None] = {}
    for shown in runs:
        seen.update(dict.fromkeys(shown.run.unique_names))
    return list(seen)


def default_x(runs: Sequence[Shown]) -> Optional[str]:
    """TIME where the first run has a parameter of that name, else None for the step."""
    return "TIME" if runs and runs[0].has("TIME") else None


def extent(runs: Sequence[Shown], x: Optional[str]) -> tuple[float, float]:
    """The x range that holds every run's finite x, widened where it is a single value."""
    extents = [e for e in (shown.abscissa(x).extent() for shown in runs) if e is not None]
    if not extents:
        return 0.0, 1.0
    low, high = min(e[0] for e in extents), max(e[1] for e in extents)
    return (low - 0.5, high + 0.5) if low == high else (low, high)


def difference(shown: Shown, reference: Shown, name: str, x: Optional[str]) -> Array:
    """The run's values less the reference's, the reference interpolated at the run's x (NaN
    where the reference has no value there or lacks the parameter)."""
    values = shown.column(name)
    if not reference.has(name):
        return numpy.full_like(values, numpy.nan)
    own_x = shown.abscissa(x).at(numpy.arange(shown.steps, dtype=numpy.int64))
    reference_x = reference.abscissa(x).at(numpy.arange(reference.steps, dtype=numpy.int64))
    reference_y = reference.column(name)
    known = numpy.isfinite(reference_x)
    reference_x, reference_y = reference_x[known], reference_y[known]
    if not reference_x.size:
        return numpy.full_like(values, numpy.nan)
    order = numpy.argsort(reference_x, kind="stable")
    interpolated = numpy.interp(own_x, reference_x[order], reference_y[order],
                                left=numpy.nan, right=numpy.nan)
    return (values - interpolated).astype(numpy.float32)


def _stamp(path: str) -> tuple[int, int]:
    try:
        status = os.stat(path)
    except OSError:
        return (-1, -1)
    return status.st_size, status.st_mtime_ns
