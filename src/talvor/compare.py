"""Comparing two runs parameter by parameter: the regression check of a simulation code, step by
step or as curves along an x axis inside a tube (the funnel method)."""

from __future__ import annotations

import math
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterator, Optional, Sequence

from talvor._extras import missing_tool
from talvor._numbers import json_number
from talvor.errors import MissingParameterError
from talvor.run import Run
from talvor.tolerance import Patterns, Tolerance, matching, tolerance_for

if TYPE_CHECKING:
    import numpy
    import numpy.typing

    FloatArray = numpy.typing.NDArray[numpy.float64]

# The x axis "step": the step number counted from 1.
STEP_AXIS = "step"
# Values worked on at a time in a curve comparison (columns times steps), which bounds the
# memory beside the two tables.
_VALUES_AT_ONCE = 1 << 18


@dataclass(frozen=True)
class ParameterDifference:
    name: str
    # Step by step: the largest |candidate - reference| and that over |reference| over the
    # common steps; None when there is no common step, and in a curve comparison.
    max_abs: Optional[float]
    max_rel: Optional[float]
    # The first step of the candidate, counted from 0, whose value is outside the tolerance;
    # None where all agree.
    first_step: Optional[int]
    # How many of the candidate's points fail, the largest error (how far outside the tolerance
    # a value lies; inf for a NaN or an infinity where none belongs) and, along x, the x of the
    # first failing point.
    errors: int = 0
    max_error: float = 0.0
    first_x: Optional[float] = None

    def to_json(self, curves: bool = False) -> dict[str, Any]:
        result = {"name": self.name, "max_abs": json_number(self.max_abs),
                  "max_rel": json_number(self.max_rel), "first_step": self.first_step}
        if curves:
            result.update(errors=self.errors, max_error=json_number(self.max_error),
                          first_x=json_number(self.first_x))
        return result


@dataclass(frozen=True)
class Comparison:
    reference: str
    candidate: str
    steps: tuple[int, int]
    only_in_reference: list[str]
    only_in_candidate: list[str]
    parameters: list[ParameterDifference]
    # The parameter the curves were compared along, "step", or None for a step-by-step match.
    x: Optional[str] = None

    @property
    def agree(self) -> bool:
        return ((self.x is not None or self.steps[0] == self.steps[1])
                and not self.only_in_reference and not self.only_in_candidate
                and all(p.first_step is None for p in self.parameters))

    @property
    def failed(self) -> list[ParameterDifference]:
        return [p for p in self.parameters if p.first_step is not None]

    def to_json(self) -> dict[str, Any]:
        """A dict for json.dumps(..., allow_nan=False): NaN and the infinities as strings."""
        result: dict[str, Any] = {"agree": self.agree, "steps": list(self.steps)}
        if self.x is not None:
            result["x"] = self.x
        result.update(only_in_reference=self.only_in_reference,
                      only_in_candidate=self.only_in_candidate,
                      parameters=[p.to_json(self.x is not None) for p in self.parameters])
        return result


def compare(reference: Run, candidate: Run, rtol: float = 0.0, atol: float = 0.0,
            parameters: Optional[Sequence[str]] = None, *, x: Optional[str] = None,
            tolerance: Optional[Tolerance] = None,
            tolerances: Optional[Patterns] = None) -> Comparison:
    """Compares the runs parameter by parameter, matched by Run.unique_names; `parameters`
    limits the comparison to those names.

    Without x, values are matched step by step over the common steps: two agree when
    |c - r| <= atol + rtol * |r|, NaN agrees with NaN and an infinity with the same infinity;
    the defaults ask for exact equality. A parameter given a Tolerance (by `tolerance` or a
    pattern of `tolerances`) uses the largest of its atol, rtol * |r| and range_rtol * range
    instead.

    With x (a parameter's name, or "step" for the step number counted from 1) each parameter
    is a curve y(x), and every candidate point must lie inside the tube of the funnel method
    around the reference curve, the boxes sized by the parameter's Tolerance: the first pattern
    of `tolerances` (shell globs on unique names) that matches its name, else `tolerance`, else
    Tolerance(rtol=rtol, atol=atol). x must not decrease in either run; repeated x (steps at an
    event) make vertical pieces of the tube. A candidate point beyond the reference's x range,
    widened by the x tolerance at its ends, fails; so does a NaN, unless the reference is NaN
    there too (at an end of a segment whose box spans that x).

    Raises ValueError for a negative or NaN tolerance, rtol or atol given with tolerance, an x
    part of a tolerance without x, and an x that decreases; MissingParameterError for a name in
    `parameters`, or x, that either run lacks."""
    for value in (rtol, atol):
        if math.isnan(value) or value < 0:
            raise ValueError(f"a tolerance must be a number of at least 0, not {value}")
    if tolerance is not None and (rtol or atol):
        raise ValueError("give rtol and atol, or tolerance, not both")
    names, only_in_reference, only_in_candidate = _names(reference, candidate, parameters, x)
    if x is None:
        for given in [tolerance, *(tolerances or {}).values()]:
            if given is not None and any(given.x_part):
                raise ValueError("a tolerance along x needs an x to compare along")
        differences = _step_differences(reference, candidate, names, rtol, atol, tolerance,
                                        tolerances)
    else:
        default = tolerance if tolerance is not None else Tolerance(rtol=rtol, atol=atol)
        differences = _curve_differences(reference, candidate, names, x, default, tolerances)
    return Comparison(reference.path, candidate.path, (reference.steps, candidate.steps),
                      only_in_reference, only_in_candidate, differences, x)


def _names(reference: Run, candidate: Run, parameters: Optional[Sequence[str]],
           x: Optional[str]) -> tuple[list[str], list[str], list[str]]:
    if x is not None and x != STEP_AXIS:
        for run in (reference, candidate):
            _index(run, x)
    if parameters is not None:
        names = list(dict.fromkeys(parameters))
        for run in (reference, candidate):
            for name in names:
                _index(run, name)
        return names, [], []
    in_candidate = set(candidate.unique_names)
    in_reference = set(reference.unique_names)
    # The x axis is the one curve not compared: it is what the others are drawn along.
    names = [n for n in reference.unique_names if n in in_candidate and n != x]
    return (names, [n for n in reference.unique_names if n not in in_candidate],
            [n for n in candidate.unique_names if n not in in_reference])


def _index(run: Run, name: str) -> int:
    try:
        return run.unique_names.index(name)
    except ValueError:
        raise MissingParameterError(run.path, name) from None


def _numpy() -> Any:
    try:
        import numpy
    except ImportError as error:
        raise missing_tool("numpy") from error
    return numpy


# --- step by step -----------------------------------------------------------------------------

def _step_differences(reference: Run, candidate: Run, names: list[str], rtol: float,
                      atol: float, tolerance: Optional[Tolerance],
                      tolerances: Optional[Patterns]) -> list[ParameterDifference]:
    numpy = _numpy()
    steps = min(reference.steps, candidate.steps)
    tables = (reference.to_numpy(), candidate.to_numpy())
    differences = []
    for name in names:
        r = tables[0][:steps, _index(reference, name)].astype(numpy.float64)
        c = tables[1][:steps, _index(candidate, name)].astype(numpy.float64)
        chosen = matching(name, tolerances) or tolerance
        allowed: Callable[[FloatArray], FloatArray] = (
            (lambda magnitude: atol + rtol * magnitude) if chosen is None
            else _largest_of(chosen, r))
        differences.append(_step_difference(name, r, c, allowed))
    return differences


def _largest_of(tolerance: Tolerance,
                reference: FloatArray) -> Callable[[FloatArray], FloatArray]:
    heights = tolerance.half_heights(reference)
    return lambda magnitude: heights


def _step_difference(name: str, r: FloatArray, c: FloatArray,
                     allowed: Callable[[FloatArray], FloatArray]) -> ParameterDifference:
    numpy = _numpy()
    if not len(r):
        return ParameterDifference(name, None, None, None)
    with numpy.errstate(invalid="ignore", divide="ignore"):
        same = (r == c) | (numpy.isnan(r) & numpy.isnan(c))
        absolute = numpy.where(same, 0.0, numpy.abs(c - r))
        magnitude = numpy.abs(r)
        relative = numpy.where(same, 0.0,
                               numpy.where(numpy.isinf(magnitude), absolute, absolute / magnitude))
        limit = allowed(magnitude)
        # An infinity is within no tolerance of anything but itself.
        within = same | (numpy.isfinite(r) & numpy.isfinite(c) & (absolute <= limit))
        excess = numpy.where(within, 0.0, absolute - limit)
    excess[numpy.isnan(excess)] = numpy.inf
    outside = numpy.flatnonzero(~within)
    first_step = int(outside[0]) if outside.size else None
    return ParameterDifference(name, float(absolute.max()), float(relative.max()), first_step,
                               int(outside.size), float(excess.max()))


# --- curves along x ---------------------------------------------------------------------------

def _curve_differences(reference: Run, candidate: Run, names: list[str], x: str,
                       default: Tolerance, tolerances: Optional[Patterns]
                       ) -> list[ParameterDifference]:
    from talvor import funnel

    numpy = _numpy()
    x_reference, x_candidate = (_axis(run, x) for run in (reference, candidate))
    chosen = {name: tolerance_for(name, tolerances, default) for name in names}
    results: dict[str, ParameterDifference] = {}
    tables = (reference.to_numpy(), candidate.to_numpy())
    same_grid = numpy.array_equal(x_reference, x_candidate)
    # Curves whose boxes have the same widths share the geometry of their tube.
    for x_part in dict.fromkeys(t.x_part for t in chosen.values()):
        group = [name for name in names if chosen[name].x_part == x_part]
        geometry = None
        if len(x_reference):
            widths = chosen[group[0]].half_widths(x_reference)
            geometry = funnel.Geometry(x_reference, widths, x_candidate)
        at_once = max(1, _VALUES_AT_ONCE // max(1, len(x_reference), len(x_candidate)))
        chunks = [group[start:start + at_once] for start in range(0, len(group), at_once)]

        def compare_chunk(chunk: list[str]) -> list[ParameterDifference]:
            r = _rows(tables[0], [_index(reference, n) for n in chunk])
            c = _rows(tables[1], [_index(candidate, n) for n in chunk])
            if same_grid:
                # A curve equal point for point lies in any tube around itself, as most curves
                # of a regression suite do: no tube is needed.
                with numpy.errstate(invalid="ignore"):
                    equal = ((r == c) | (numpy.isnan(r) & numpy.isnan(c))).all(axis=1)
                if equal.any():
                    differing = [n for n, same in zip(chunk, equal) if not same]
                    r, c = r[~equal], c[~equal]
                    chunk = differing
            errors = _curve_errors(geometry, x_reference, r, c, [chosen[n] for n in chunk])
            return [_curve_difference(n, errors[k], x_candidate) for k, n in enumerate(chunk)]

        for difference in _in_threads(compare_chunk, chunks):
            results[difference.name] = difference
    return [results.get(name) or ParameterDifference(name, None, None, None) for name in names]


def _in_threads(work: Callable[[list[str]], list[ParameterDifference]],
                chunks: list[list[str]]) -> Iterator[ParameterDifference]:
    """numpy lets go of the interpreter lock in its loops, so chunks of curves go side by side
    on threads, each thread holding one chunk's arrays at a time."""
    threads = min(compare_threads(), len(chunks))
    if threads <= 1:
        for chunk in chunks:
            yield from work(chunk)
        return
    with ThreadPoolExecutor(threads) as pool:
        for differences in pool.map(work, chunks):
            yield from differences


def compare_threads() -> int:
    """The threads a curve comparison uses: TALVOR_COMPARE_THREADS if set, else up to 4 of the
    cores this process may run on."""
    given = os.environ.get("TALVOR_COMPARE_THREADS")
    if given is not None and given.isdigit() and int(given) > 0:
        return int(given)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (
        os.cpu_count() or 1)
    return min(_MOST_THREADS, cores)


_MOST_THREADS = 4


def _rows(table: Any, columns: list[int]) -> FloatArray:
    """Those columns of a table as float64 rows, each contiguous."""
    numpy = _numpy()
    rows = numpy.empty((len(columns), table.shape[0]))
    for k, j in enumerate(columns):
        rows[k] = table[:, j]
    return rows  # type: ignore[no-any-return]


def _axis(run: Run, x: str) -> FloatArray:
    from talvor import funnel

    numpy = _numpy()
    if x == STEP_AXIS:
        return numpy.arange(1, run.steps + 1, dtype=numpy.float64)  # type: ignore[no-any-return]
    values = run.to_numpy()[:, _index(run, x)].astype(numpy.float64)
    funnel.check_x(values, x, run.path)
    return values


def _curve_errors(geometry: Any, x_reference: FloatArray, r: FloatArray, c: FloatArray,
                  tolerances: list[Tolerance]) -> FloatArray:
    from talvor import funnel

    numpy = _numpy()
    if geometry is None:
        # No reference point: every candidate point is outside.
        return numpy.full(c.shape, numpy.inf)  # type: ignore[no-any-return]
    heights = numpy.empty_like(r)
    for k, tolerance in enumerate(tolerances):
        heights[k] = tolerance.half_heights(r[k])
    heights = funnel.straightened(x_reference, r, heights)
    upper, lower = funnel.envelopes(geometry, r + heights, r - heights)
    del heights
    errors = funnel.errors(c, upper, lower)
    missing = numpy.isnan(c)
    if missing.any():
        errors[missing & funnel.nan_nearby(geometry, r)] = 0.0
    return errors


def _curve_difference(name: str, errors: FloatArray, x: FloatArray) -> ParameterDifference:
    numpy = _numpy()
    failing = numpy.flatnonzero(errors > 0)
    if not failing.size:
        return ParameterDifference(name, None, None, None)
    first = int(failing[0])
    return ParameterDifference(name, None, None, first, int(failing.size),
                               float(errors[failing].max()), float(x[first]))


@dataclass(frozen=True)
class CurveDetails:
    """One parameter of a curve comparison, point by point, for drawing it: both curves, the
    tube's envelopes on a grid through the corners of the reference's boxes, and each candidate
    point's error."""

    x_reference: FloatArray
    y_reference: FloatArray
    x_candidate: FloatArray
    y_candidate: FloatArray
    errors: FloatArray
    x_tube: FloatArray
    upper: FloatArray
    lower: FloatArray


def curve_details(reference: Run, candidate: Run, name: str, x: str,
                  tolerance: Tolerance) -> CurveDetails:
    """The points of one parameter compared along x (or "step") with that tolerance."""
    from talvor import funnel

    numpy = _numpy()
    x_reference, x_candidate = (_axis(run, x) for run in (reference, candidate))
    r = _rows(reference.to_numpy(), [_index(reference, name)])
    c = _rows(candidate.to_numpy(), [_index(candidate, name)])
    if not len(x_reference):
        empty = numpy.empty(0)
        return CurveDetails(x_reference, r[0], x_candidate, c[0],
                            numpy.full(len(c[0]), numpy.inf), empty, empty, empty)
    widths = tolerance.half_widths(x_reference)
    geometry = funnel.Geometry(x_reference, widths, x_candidate)
    errors = _curve_errors(geometry, x_reference, r, c, [tolerance])[0]
    grid = numpy.sort(numpy.concatenate([x_reference - widths, x_reference,
                                         x_reference + widths]))
    heights = funnel.straightened(x_reference, r, tolerance.half_heights(r))
    upper, lower = funnel.envelopes(funnel.Geometry(x_reference, widths, grid), r + heights,
                                    r - heights)
    return CurveDetails(x_reference, r[0], x_candidate, c[0], errors, grid, upper[0], lower[0])
