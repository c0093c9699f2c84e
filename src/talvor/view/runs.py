"""The runs a viewer or a report shows: each run as drawn, its columns made contiguous as they
are first drawn, and what the viewer's panels need of several runs at once (their parameters,
their x extent, the difference of one from another)."""

from __future__ import annotations

from typing import Iterable, Optional, Sequence

import numpy

from talvor._styles import short_names
from talvor.follow import new_chunks
from talvor.many import read_many
from talvor.run import Run
from talvor.view.downsample import Abscissa, Array

STEP = "step"
# The number of parameters a viewer opens on.
FIRST_PANELS = 3


class Shown:
    """One reading of a run as drawn: the file's short name, its values and what has been made
    of them. A file that grows is shown by a new Shown for each reading, whose `generation`
    counts the readings, so that a page can tell it has an older one drawn, and `restarts` the
    times the file started over (truncated or replaced)."""

    def __init__(self, path: str, name: str, run: Run, generation: int = 0,
                 restarts: int = 0) -> None:
        self.path = path
        self.name = name
        self.run = run
        self.generation = generation
        self.restarts = restarts
        self._columns: dict[str, Array] = {}
        self._growing: dict[str, _Growing] = {}
        self._abscissae: dict[Optional[str], Abscissa] = {}
        # How many of the follower's tables this reading holds (see talvor.follow.new_chunks).
        self._tables = new_chunks(run, 0)[1]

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
            growing = _Growing(numpy.ascontiguousarray(self.run.to_numpy()[:, index]))
            self._growing[name] = growing
            column = self._columns[name] = growing.values()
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

    def drawn_names(self) -> tuple[list[str], list[Optional[str]]]:
        """The parameters whose columns were made so far, and the x of the abscissae made."""
        return list(self._columns), list(self._abscissae)

    def prepare(self, names: Iterable[str], xs: Iterable[Optional[str]]) -> None:
        """Makes the columns and abscissae named (those the run has) before they are drawn."""
        for name in names:
            if self.has(name):
                self.column(name)
        for x in xs:
            self.abscissa(x).extent()

    def followed_by(self, run: Run) -> Shown:
        """The next reading of this run's file, as drawn: the columns and abscissae that were
        made of this one are made of it too."""
        following = Shown(self.path, self.name, run, self.generation + 1,
                          self.restarts + run.restarted)
        if not run.restarted and run.unique_names == self.run.unique_names:
            following._go_on_from(self)
        following.prepare(*self.drawn_names())
        return following

    def _go_on_from(self, earlier: Shown) -> None:
        """Makes the columns of the earlier reading of the same file, which this one's first
        steps are, of those steps and this reading's new tables alone. Joining the whole table
        again at every growth would copy all the file's values, and the page's columns again."""
        tables, _ = new_chunks(self.run, earlier._tables)
        if earlier.steps + sum(table.steps for table in tables) != self.steps:
            return  # not read on from the earlier reading: the file was read again
        added = [numpy.asarray(table) for table in tables if table.steps]
        for name, growing in earlier._growing.items():
            index = self.run.unique_names.index(name)
            extended = growing.extended(earlier.steps, [values[:, index] for values in added])
            if extended is not None:
                self._growing[name] = growing
                self._columns[name] = extended


class _Growing:
    """A column's values, with room for more: the readings of a growing file share them, each
    reading's column a view of its first steps, so that a reading adds its new steps alone. The
    room doubles as it fills, so that a file that grows step by step costs a copy of its column
    now and then, not at every step."""

    def __init__(self, values: Array) -> None:
        self._storage = values
        self._length = len(values)

    def values(self) -> Array:
        return self._storage[:self._length]

    def extended(self, length: int, pieces: Sequence[Array]) -> Optional[Array]:
        """The column of `length` steps, on which `pieces` follow; None where the column has
        been extended past `length` already (by another reading of the same steps)."""
        if length != self._length:
            return None
        total = length + sum(len(piece) for piece in pieces)
        if total > len(self._storage):
            room = numpy.empty(max(total, 2 * len(self._storage)), dtype=self._storage.dtype)
            room[:length] = self._storage[:length]
            self._storage = room
        for piece in pieces:
            self._storage[self._length:self._length + len(piece)] = piece
            self._length += len(piece)
        return self.values()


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


def first_parameters(runs: Sequence[Shown], x: Optional[str]) -> list[str]:
    """The parameters a viewer opens on: the first run's first FIRST_PANELS other than x."""
    if not runs:
        return []
    return [name for name in runs[0].run.unique_names if name != x][:FIRST_PANELS]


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

