"""The tube around a reference curve and the errors of a candidate curve in it (the funnel
method).

Each reference point (x_i, y_i) gets a box of half-width w_i and half-height h_i. Between two
neighbouring points the tube is the convex hull of their boxes; the tube is the union of these
hulls. Its upper envelope over a segment runs through the top corners chosen by the sign of
the slope (top-left to top-left when rising, top-right to top-right when falling, both tops at
an extremum), and where the hulls of neighbouring segments overlap the higher one holds, which
puts the envelope's corners at the intersections. The lower envelope is the same, mirrored.

Rather than build the envelopes as polylines and interpolate them, the envelopes are evaluated
straight at the candidate's x: for each candidate point, every segment whose hull spans its x
gives the highest (lowest) point of that hull there, in closed form; the largest (smallest)
holds. A candidate point's error is max(0, y - upper) - min(0, y - lower).

All curves of one comparison share their x, so the geometry (which segments span which x, and
where inside them) is worked out once and applied to all columns at a time."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy

if TYPE_CHECKING:
    import numpy.typing

    FloatArray = numpy.typing.NDArray[numpy.float64]
    IndexArray = numpy.typing.NDArray[numpy.intp]
    BoolArray = numpy.typing.NDArray[numpy.bool_]


@dataclass
class _Span:
    """One segment's place at each candidate x: the segment's ends, whether it spans the x at
    all, and the least and greatest weight of its first end at a point of the hull at that x."""

    start: IndexArray
    end: IndexArray
    spans: BoolArray
    least: FloatArray
    most: FloatArray


class Geometry:
    """Which reference segments span each candidate x, and where, for boxes of half-widths
    `widths` around the reference x. Reference x must not decrease."""

    def __init__(self, x_reference: FloatArray, widths: FloatArray, x_candidate: FloatArray):
        n = len(x_reference)
        if n == 0:
            raise ValueError("a curve of no points has no tube")
        left = x_reference - widths
        right = x_reference + widths
        start = numpy.arange(max(n - 1, 1))
        end = numpy.minimum(start + 1, n - 1)
        low = numpy.minimum(left[start], left[end])
        high = numpy.maximum(right[start], right[end])
        # The first segment that can reach x, and the last: their bounds made monotone.
        first = numpy.searchsorted(numpy.maximum.accumulate(high), x_candidate, "left")
        last_bound = numpy.minimum.accumulate(low[::-1])[::-1]
        last = numpy.searchsorted(last_bound, x_candidate, "right") - 1
        count = last - first + 1
        self.inside = count > 0
        self.spans: list[_Span] = []
        for offset in range(int(count.max(initial=0))):
            segment = numpy.minimum(first + offset, len(start) - 1)
            a, b = start[segment], end[segment]
            least, most, spans = _weights(left[a], right[a], left[b], right[b], x_candidate)
            spans &= offset < count
            self.spans.append(_Span(a, b, spans, least, most))


def _weights(left0: FloatArray, right0: FloatArray, left1: FloatArray, right1: FloatArray,
             x: FloatArray) -> tuple[FloatArray, FloatArray, BoolArray]:
    """A point of the hull of two boxes at x is t * p + (1 - t) * q, p on the first box, q on
    the second; its height is t * h0 + (1 - t) * h1. At a given x the feasible t make an
    interval, whose ends give the highest and the lowest point."""
    least = numpy.zeros_like(x)
    most = numpy.ones_like(x)
    with numpy.errstate(divide="ignore", invalid="ignore"):
        # x >= left1 + t * (left0 - left1)
        _bound(least, most, left0 - left1, x - left1)
        # x <= right1 + t * (right0 - right1), that is t * (right1 - right0) <= right1 - x
        _bound(least, most, right1 - right0, right1 - x)
    return least, most, least <= most


def _bound(least: FloatArray, most: FloatArray, slope: FloatArray, room: FloatArray) -> None:
    """Narrows [least, most] to the t with t * slope <= room."""
    ratio = room / slope
    numpy.maximum(least, numpy.where(slope < 0, ratio, -numpy.inf), out=least)
    numpy.minimum(most, numpy.where(slope > 0, ratio, numpy.inf), out=most)
    # slope 0: every t or none.
    numpy.minimum(most, numpy.where((slope == 0) & (room < 0), -numpy.inf, numpy.inf), out=most)


def straightened(x: FloatArray, y: FloatArray, heights: FloatArray) -> FloatArray:
    """The half-heights with those of the inner points of straight stretches of the curve
    replaced by the line between the stretch's ends. The funnel method builds no box at a
    point in line with its neighbours; the hull of the boxes at the ends is the union of the
    boxes interpolated between them, so this gives the same tube. A point repeated is one
    point: its neighbours are the nearest points that differ from it."""
    n = len(x)
    if n < 3:
        return heights
    index = numpy.arange(n)[:, None]
    with numpy.errstate(invalid="ignore"):
        repeated = numpy.zeros(y.shape, dtype=bool)
        repeated[1:] = (x[1:, None] == x[:-1, None]) & (y[1:] == y[:-1])
    # The first and last of each run of repeated points, then the points on either side.
    first = numpy.maximum.accumulate(numpy.where(repeated, 0, index), axis=0)
    ends = numpy.ones(y.shape, dtype=bool)
    ends[:-1] = ~repeated[1:]
    last = numpy.minimum.accumulate(numpy.where(ends, index, n - 1)[::-1], axis=0)[::-1]
    before = first - 1
    after = last + 1
    inner = (before >= 0) & (after <= n - 1)
    before = numpy.maximum(before, 0)
    after = numpy.minimum(after, n - 1)
    xb, xa = x[before], x[after]
    yb = numpy.take_along_axis(y, before, axis=0)
    ya = numpy.take_along_axis(y, after, axis=0)
    with numpy.errstate(invalid="ignore"):
        steps = ((x[:, None] - xb) * (ya - y), (xa - x[:, None]) * (y - yb))
        cross = steps[0] - steps[1]
        inline = inner & (numpy.abs(cross) <= _IN_LINE * (numpy.abs(steps[0])
                                                          + numpy.abs(steps[1])))
    if not inline.any():
        return heights
    kept = ~inline
    below = numpy.maximum.accumulate(numpy.where(kept, index, 0), axis=0)
    above = numpy.minimum.accumulate(numpy.where(kept, index, n - 1)[::-1], axis=0)[::-1]
    x0, x1 = x[below], x[above]
    h0 = numpy.take_along_axis(heights, below, axis=0)
    h1 = numpy.take_along_axis(heights, above, axis=0)
    with numpy.errstate(invalid="ignore", divide="ignore"):
        share = numpy.where(x1 > x0, (x[:, None] - x0) / (x1 - x0), 0.0)
    return numpy.where(kept, heights, h0 + share * (h1 - h0))


# Three points are in line when the cross product of their two steps is this small beside the
# products it is made of: the rounding of a straight line's values.
_IN_LINE = 1e-9


def envelopes(geometry: Geometry, top: FloatArray, bottom: FloatArray
              ) -> tuple[FloatArray, FloatArray]:
    """The upper and lower envelopes at each candidate x, one column per curve: top and bottom
    are the reference's y plus and minus the half-heights (straightened), of shape (points,
    curves). Where no segment spans an x the envelopes are -inf and +inf, so that every value
    there fails. Segments with a NaN end give nothing."""
    candidates = len(geometry.inside)
    upper = numpy.full((candidates, top.shape[1]), -numpy.inf)
    lower = numpy.full((candidates, top.shape[1]), numpy.inf)
    with numpy.errstate(invalid="ignore"):
        for span in geometry.spans:
            least = span.least[:, None]
            most = span.most[:, None]
            missing = ~span.spans[:, None]
            for heights, best, pick in ((top, upper, numpy.fmax), (bottom, lower, numpy.fmin)):
                h0, h1 = heights[span.start], heights[span.end]
                rise = h0 - h1
                value = pick(h1 + least * rise, h1 + most * rise)
                value[numpy.broadcast_to(missing, value.shape)] = numpy.nan
                pick(best, value, out=best)
    return upper, lower


def errors(y: FloatArray, upper: FloatArray, lower: FloatArray) -> FloatArray:
    """max(0, y - upper) - min(0, y - lower): 0 inside the tube, else how far outside. A NaN
    value's error is inf: it lies in no tube."""
    with numpy.errstate(invalid="ignore"):
        error = numpy.maximum(y - upper, 0.0) - numpy.minimum(y - lower, 0.0)
    # inf - inf inside an infinite tube is inside.
    both = numpy.isinf(y) & ((y == upper) | (y == lower))
    error[both] = 0.0
    error[numpy.isnan(error)] = numpy.inf
    return error


def nan_nearby(geometry: Geometry, reference: FloatArray) -> BoolArray:
    """Whether the reference is NaN at an end of a segment spanning each candidate x."""
    near = numpy.zeros((len(geometry.inside), reference.shape[1]), dtype=bool)
    missing = numpy.isnan(reference)
    for span in geometry.spans:
        near |= (missing[span.start] | missing[span.end]) & span.spans[:, None]
    return near


def check_x(x: FloatArray, name: str, path: str) -> None:
    """Raises ValueError naming the step where x decreases or is NaN."""
    bad = numpy.flatnonzero(numpy.isnan(x))
    if bad.size:
        raise ValueError(f"{path}: {name} is nan at step {int(bad[0]) + 1} (counted from 1); "
                         "x must be a number at every step")
    falls = numpy.flatnonzero(numpy.diff(x) < 0)
    if falls.size:
        step = int(falls[0]) + 1
        raise ValueError(f"{path}: {name} decreases at step {step + 1} (counted from 1), from "
                         f"{x[step - 1]:.9g} to {x[step]:.9g}; x must not decrease")
