"""The points drawn of one line: the steps whose x lies in the visible range, thinned to a few
thousand with MinMaxLTTB, which keeps each bucket's extremes so that spikes stay visible.

Lines are thinned along the step index and drawn against their x, since x (a parameter such as
TIME) need not increase. NaN values are kept as NaN, which breaks the drawn line there."""

from __future__ import annotations

from typing import Any, Optional

import numpy
import numpy.typing

from talvor._extras import missing_tool

try:
    import tsdownsample
except ImportError as error:
    raise missing_tool("tsdownsample") from error

Array = numpy.typing.NDArray[numpy.float32]
Indices = numpy.typing.NDArray[numpy.int64]

# Points drawn of one line across the visible range.
POINTS = 4000
# The NaN-aware kind: a plain MinMaxLTTB treats NaN as a number and draws nonsense around it.
_DOWNSAMPLER: Any = getattr(tsdownsample, "NaNMinMaxLTTBDownsampler")()


class Abscissa:
    """The x of a run's steps: a parameter's values, or (values None) the step numbers 1, 2, ...
    It finds the steps in view: by bisection where x never decreases, else by a scan."""

    def __init__(self, steps: int, values: Optional[Array]) -> None:
        self.steps = steps
        self.values = values
        self._increasing = values is None or bool(numpy.all(values[1:] >= values[:-1]))
        self._extent: Optional[tuple[float, float]] = None

    def at(self, indices: Indices) -> numpy.typing.NDArray[numpy.float64]:
        if self.values is None:
            return (indices + 1).astype(numpy.float64)
        return self.values[indices].astype(numpy.float64)

    def extent(self) -> Optional[tuple[float, float]]:
        """The least and greatest finite x, or None when there is none."""
        if self.values is None:
            return (1.0, float(self.steps)) if self.steps else None
        if self._extent is None:
            finite = self.values[numpy.isfinite(self.values)]
            if not finite.size:
                return None
            self._extent = float(finite.min()), float(finite.max())
        return self._extent

    def window(self, start: float, end: float) -> tuple[int, int]:
        """The steps [first, last) that hold every step with x in [start, end], and one more
        on each side, so that the lines run on to the edges of the view."""
        if self.values is None:
            first = int(numpy.floor(start)) - 2
            last = int(numpy.ceil(end)) + 1
        elif self._increasing:
            first = int(numpy.searchsorted(self.values, start, "left")) - 1
            last = int(numpy.searchsorted(self.values, end, "right")) + 1
        else:
            inside = numpy.flatnonzero((self.values >= start) & (self.values <= end))
            if not inside.size:
                return 0, 0
            first, last = int(inside[0]) - 1, int(inside[-1]) + 2
        return max(first, 0), min(max(last, 0), self.steps)


def thinned(values: Array, first: int, last: int, points: int = POINTS) -> Indices:
    """The indices in [first, last) of at most about `points` steps that draw the values there
    as the whole would look."""
    if last - first <= points:
        return numpy.arange(first, max(first, last), dtype=numpy.int64)
    chosen = numpy.asarray(_DOWNSAMPLER.downsample(values[first:last], n_out=points),
                           dtype=numpy.int64)
    return chosen + first
