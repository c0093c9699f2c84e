"""Comparing two runs parameter by parameter: the regression check of a simulation code."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Optional, Sequence

from talvor._extras import missing_tool
from talvor._numbers import json_number
from talvor.run import Run


@dataclass(frozen=True)
class ParameterDifference:
    name: str
    # Largest |candidate - reference| and that over |reference| over the common steps; None
    # when there is no common step.
    max_abs: Optional[float]
    max_rel: Optional[float]
    # The first step, counted from 0, whose values are outside the tolerance; None where all
    # agree.
    first_step: Optional[int]

    def to_json(self) -> dict[str, Any]:
        return {"name": self.name, "max_abs": json_number(self.max_abs),
                "max_rel": json_number(self.max_rel), "first_step": self.first_step}


@dataclass(frozen=True)
class Comparison:
    reference: str
    candidate: str
    steps: tuple[int, int]
    only_in_reference: list[str]
    only_in_candidate: list[str]
    parameters: list[ParameterDifference]

    @property
    def agree(self) -> bool:
        return (self.steps[0] == self.steps[1] and not self.only_in_reference
                and not self.only_in_candidate
                and all(p.first_step is None for p in self.parameters))

    def to_json(self) -> dict[str, Any]:
        """A dict for json.dumps(..., allow_nan=False): NaN and the infinities as strings."""
        return {"agree": self.agree, "steps": list(self.steps),
                "only_in_reference": self.only_in_reference,
                "only_in_candidate": self.only_in_candidate,
                "parameters": [p.to_json() for p in self.parameters]}


def compare(reference: Run, candidate: Run, rtol: float = 0.0, atol: float = 0.0,
            parameters: Optional[Sequence[str]] = None) -> Comparison:
    """Compares the runs over their common steps, parameters matched by Run.unique_names. Two
    values agree when |c - r| <= atol + rtol * |r|, NaN agrees with NaN and an infinity with the
    same infinity; the defaults ask for exact equality. `parameters` limits the comparison to
    those names.

    Raises ValueError for a negative or NaN tolerance and MissingParameterError for a name in
    `parameters` that either run lacks."""
    for tolerance in (rtol, atol):
        if math.isnan(tolerance) or tolerance < 0:
            raise ValueError(f"a tolerance must be a number of at least 0, not {tolerance}")
    if parameters is not None:
        names = list(dict.fromkeys(parameters))
        for run in (reference, candidate):
            for name in names:
                run.column_by_unique_name(name)
        only_in_reference: list[str] = []
        only_in_candidate: list[str] = []
    else:
        in_candidate = set(candidate.unique_names)
        in_reference = set(reference.unique_names)
        names = [name for name in reference.unique_names if name in in_candidate]
        only_in_reference = [n for n in reference.unique_names if n not in in_candidate]
        only_in_candidate = [n for n in candidate.unique_names if n not in in_reference]
    steps = min(reference.steps, candidate.steps)
    differences = [
        _difference(name, reference.column_by_unique_name(name)[:steps],
                    candidate.column_by_unique_name(name)[:steps], rtol, atol)
        for name in names
    ]
    return Comparison(reference.path, candidate.path, (reference.steps, candidate.steps),
                      only_in_reference, only_in_candidate, differences)


def _difference(name: str, reference: list[float], candidate: list[float], rtol: float,
                atol: float) -> ParameterDifference:
    try:
        import numpy
    except ImportError as error:
        raise missing_tool("numpy") from error
    if not reference:
        return ParameterDifference(name, None, None, None)
    r = numpy.array(reference, dtype=numpy.float64)
    c = numpy.array(candidate, dtype=numpy.float64)
    with numpy.errstate(invalid="ignore", divide="ignore"):
        same = (r == c) | (numpy.isnan(r) & numpy.isnan(c))
        absolute = numpy.where(same, 0.0, numpy.abs(c - r))
        magnitude = numpy.abs(r)
        relative = numpy.where(same, 0.0,
                               numpy.where(numpy.isinf(magnitude), absolute, absolute / magnitude))
        # An infinity is within no tolerance of anything but itself.
        within = same | (numpy.isfinite(r) & numpy.isfinite(c)
                         & (absolute <= atol + rtol * magnitude))
    outside = numpy.flatnonzero(~within)
    first_step = int(outside[0]) if outside.size else None
    return ParameterDifference(name, float(absolute.max()), float(relative.max()), first_step)
