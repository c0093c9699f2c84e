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
where inside them) is worked out once and applied to many curves at a time. Curves are rows:
arrays of shape (curves, points), each curve contiguous, which keeps the gathers fast."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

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
    `widths` around the reference x. Reference x must not decrease.

    Where all boxes are equally wide, the hull of two neighbouring boxes is the top segment
    swept along x, so the upper envelope at x is the highest point of the curve through the
    tops over the window [x - w, x + w]: the ends of the window, interpolated, and the tops
    inside it. That costs a few steps per candidate point however many segments the window
    spans, and is used then."""

    def __init__(self, x_reference: FloatArray, widths: FloatArray, x_candidate: FloatArray):
        if len(x_reference) == 0:
            raise ValueError("a curve of no points has no tube")
        self._x_reference = x_reference
        self._widths = widths
        self._x_candidate = x_candidate
        self._spans: Optional[list[_Span]] = None
        self.window: Optional[_Window] = None
        if widths.min() == widths.max():
            self.window = _Window(x_reference, float(widths[0]), x_candidate)
            self.inside = self.window.inside
        else:
            self.inside = self._span_all()

    @property
    def spans(self) -> list[_Span]:
        if self._spans is None:
            self._span_all()
        assert self._spans is not None
        return self._spans

    def _span_all(self) -> BoolArray:
        x_reference, widths, x_candidate = self._x_reference, self._widths, self._x_candidate
        n = len(x_reference)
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
        self._spans = []
        for offset in range(int(count.max(initial=0))):
            segment = numpy.minimum(first + offset, len(start) - 1)
            a, b = start[segment], end[segment]
            least, most, spans = _weights(left[a], right[a], left[b], right[b], x_candidate)
            spans &= offset < count
            self._spans.append(_Span(a, b, spans, least, most))
        return count > 0


class _Window:
    """Boxes of one half-width w: for each candidate x, the window [x - w, x + w] on the
    reference, as its two ends (a segment and a weight in it) and the points inside."""

    def __init__(self, x_reference: FloatArray, width: float, x_candidate: FloatArray):
        n = len(x_reference)
        low, high = x_candidate - width, x_candidate + width
        self.inside = (high >= x_reference[0]) & (low <= x_reference[-1])
        self.ends = [self._end(x_reference, numpy.clip(end, x_reference[0], x_reference[-1]))
                     for end in (low, high)]
        self.first = numpy.searchsorted(x_reference, low, "left")
        self.count = numpy.searchsorted(x_reference, high, "right") - self.first
        self.last = n - 1
        # The points inside a window of c of them are two runs of 2**k, k = floor(log2 c), the
        # one from its first point and the one ending at its last, which overlap.
        counted = self.count > 0
        self.level = numpy.zeros_like(self.count)
        self.level[counted] = numpy.floor(numpy.log2(self.count[counted])).astype(
            self.level.dtype)
        self.second: IndexArray = numpy.minimum(self.first + self.count - (1 << self.level),
                                                self.last)
        self.first_inside = numpy.minimum(self.first, self.last)
        self.levels = sorted(set(self.level[counted].tolist()))

    @staticmethod
    def _end(x_reference: FloatArray, at: FloatArray) -> tuple[IndexArray, IndexArray,
                                                                 FloatArray]:
        n = len(x_reference)
        before = numpy.clip(numpy.searchsorted(x_reference, at, "right") - 1, 0, n - 1)
        after = numpy.minimum(before + 1, n - 1)
        run = x_reference[after] - x_reference[before]
        with numpy.errstate(invalid="ignore", divide="ignore"):
            share = numpy.where(run > 0, (at - x_reference[before]) / run, 1.0)
        return before, after, share

    def envelope(self, heights: FloatArray, pick: Any) -> FloatArray:
        """The highest (pick fmax) or lowest (fmin) of the curve through `heights` over each
        window; segments and points with a NaN give nothing."""
        with numpy.errstate(invalid="ignore"):
            values = []
            for a, b, share in self.ends:
                start = numpy.take(heights, a, axis=1)
                values.append(start + share * (numpy.take(heights, b, axis=1) - start))
            best = pick(values[0], values[1], out=values[0])
            runs = heights
            for level in range(max(self.levels, default=-1) + 1):
                if level:
                    # The best of each run of 2**level points, from each point on.
                    half = 1 << (level - 1)
                    runs = numpy.concatenate([pick(runs[:, :-half], runs[:, half:]),
                                              runs[:, -half:]], axis=1)
                if level in self.levels:
                    here = (self.level == level) & (self.count > 0)
                    for origin in (self.first_inside, self.second):
                        pick(best, numpy.take(runs, origin, axis=1), out=best, where=here)
        return best  # type: ignore[no-any-return]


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
    varying = numpy.flatnonzero(~_linear_in_y(y, heights))
    if not varying.size:
        return heights
    rows = y[varying]
    if numpy.all(x[1:] != x[:-1]):
        # No x repeats, so no point does: the neighbours are the next points.
        inline = numpy.zeros(rows.shape, dtype=bool)
        inline[:, 1:-1] = _in_line(x[:-2], rows[:, :-2], x[1:-1], rows[:, 1:-1], x[2:],
                                   rows[:, 2:])
    else:
        inline = _in_line_apart(x, rows)
    straight = inline.any(axis=1)
    if not straight.any():
        return heights
    result = numpy.array(heights)
    rows_straight = varying[straight]
    result[rows_straight] = _interpolated(x, heights[rows_straight], ~inline[straight])
    return result


def _linear_in_y(y: FloatArray, heights: FloatArray) -> BoolArray:
    """Whether each curve's half-heights are a linear function of its y, so that straightening
    changes nothing: the same all along (an absolute tolerance, or one relative to the range),
    or the same multiple of y (a relative one, on a curve that keeps its sign)."""
    with numpy.errstate(invalid="ignore", divide="ignore"):
        ratio = heights / y
        low, high = ratio.min(axis=1), ratio.max(axis=1)
        proportional = (numpy.isfinite(low) & numpy.isfinite(high)
                        & (numpy.abs(high - low) <= _IN_LINE * numpy.abs(high)))
    constant = heights.min(axis=1) == heights.max(axis=1)
    return constant | proportional  # type: ignore[no-any-return]


def _in_line(x0: Any, y0: Any, x1: Any, y1: Any, x2: Any, y2: Any) -> BoolArray:
    with numpy.errstate(invalid="ignore"):
        first, second = (x1 - x0) * (y2 - y1), (x2 - x1) * (y1 - y0)
        return numpy.abs(first - second) <= _IN_LINE * (  # type: ignore[no-any-return]
            numpy.abs(first) + numpy.abs(second))


def _in_line_apart(x: FloatArray, y: FloatArray) -> BoolArray:
    """Whether each point is in line with the nearest points before and after it that differ
    from it."""
    n = len(x)
    index = numpy.arange(n)
    with numpy.errstate(invalid="ignore"):
        repeated = numpy.zeros(y.shape, dtype=bool)
        repeated[:, 1:] = (x[1:] == x[:-1]) & (y[:, 1:] == y[:, :-1])
    # The first and last of each run of repeated points, then the points on either side.
    first = numpy.maximum.accumulate(numpy.where(repeated, 0, index), axis=1)
    ends = numpy.ones(y.shape, dtype=bool)
    ends[:, :-1] = ~repeated[:, 1:]
    last = numpy.minimum.accumulate(numpy.where(ends, index, n - 1)[:, ::-1], axis=1)[:, ::-1]
    inner = (first >= 1) & (last <= n - 2)
    before = numpy.maximum(first - 1, 0)
    after = numpy.minimum(last + 1, n - 1)
    return inner & _in_line(x[before], numpy.take_along_axis(y, before, axis=1), x, y,
                            x[after], numpy.take_along_axis(y, after, axis=1))


def _interpolated(x: FloatArray, heights: FloatArray, kept: BoolArray) -> FloatArray:
    """The heights at the points not kept, interpolated between the nearest kept ones (the
    ends are always kept). Curve by curve, as the points in line are usually few."""
    result = numpy.array(heights)
    for row, keep in zip(result, kept):
        inline = numpy.flatnonzero(~keep)
        anchors = numpy.flatnonzero(keep)
        place = numpy.searchsorted(anchors, inline)
        below, above = anchors[place - 1], anchors[place]
        run = x[above] - x[below]
        with numpy.errstate(invalid="ignore", divide="ignore"):
            share = numpy.where(run > 0, (x[inline] - x[below]) / run, 0.0)
        row[inline] = row[below] + share * (row[above] - row[below])
    return result


# Three points are in line when the cross product of their two steps is this small beside the
# products it is made of: the rounding of a straight line's values.
_IN_LINE = 1e-9


def envelopes(geometry: Geometry, top: FloatArray, bottom: FloatArray
              ) -> tuple[FloatArray, FloatArray]:
    """The upper and lower envelopes at each candidate x, one row per curve: top and bottom
    are the reference's y plus and minus the half-heights (straightened), of shape (curves,
    points). Where no segment spans an x the envelopes are -inf and +inf, so that every value
    there fails. Segments with a NaN end give nothing."""
    if geometry.window is not None:
        upper = geometry.window.envelope(top, numpy.fmax)
        lower = geometry.window.envelope(bottom, numpy.fmin)
        outside = ~geometry.inside
        if outside.any():
            upper[:, outside] = -numpy.inf
            lower[:, outside] = numpy.inf
        # A window of NaN alone gives nothing.
        upper[numpy.isnan(upper)] = -numpy.inf
        lower[numpy.isnan(lower)] = numpy.inf
        return upper, lower
    candidates = len(geometry.inside)
    upper = numpy.full((top.shape[0], candidates), -numpy.inf)
    lower = numpy.full((top.shape[0], candidates), numpy.inf)
    with numpy.errstate(invalid="ignore"):
        for span in geometry.spans:
            for heights, best, pick in ((top, upper, numpy.fmax), (bottom, lower, numpy.fmin)):
                h0 = numpy.take(heights, span.start, axis=1)
                h1 = numpy.take(heights, span.end, axis=1)
                rise = h0 - h1
                value = pick(h1 + span.least * rise, h1 + span.most * rise)
                pick(best, value, out=best, where=span.spans)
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
    near = numpy.zeros((reference.shape[0], len(geometry.inside)), dtype=bool)
    missing = numpy.isnan(reference)
    for span in geometry.spans:
        near |= ((numpy.take(missing, span.start, axis=1) | numpy.take(missing, span.end, axis=1))
                 & span.spans)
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
