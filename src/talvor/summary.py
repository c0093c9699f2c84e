"""What `talvor info` shows of a run: per parameter its first, last, smallest and largest value."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

from talvor._extras import missing_tool
from talvor._numbers import json_number
from talvor.run import Run

if TYPE_CHECKING:
    import numpy
    import numpy.typing


@dataclass(frozen=True)
class ParameterSummary:
    name: str
    # None where there is no value: no steps, or (min, max) only NaN.
    first: Optional[float]
    last: Optional[float]
    min: Optional[float]
    max: Optional[float]

    def to_json(self) -> dict[str, Any]:
        return {"name": self.name, "first": json_number(self.first),
                "last": json_number(self.last), "min": json_number(self.min),
                "max": json_number(self.max)}


@dataclass(frozen=True)
class RunSummary:
    path: str
    title: str
    n_digits: int
    steps: int
    parameters: list[ParameterSummary]

    def to_json(self) -> dict[str, Any]:
        """A dict for json.dumps(..., allow_nan=False): NaN and the infinities as strings."""
        return {"path": self.path, "title": self.title, "n_digits": self.n_digits,
                "steps": self.steps, "parameters": [p.to_json() for p in self.parameters]}


def summarize(run: Run) -> RunSummary:
    """Each parameter's first, last, smallest and largest value, found on the run's table."""
    try:
        import numpy
    except ImportError as error:
        raise missing_tool("numpy") from error
    values = run.to_numpy()
    if not run.steps:
        parameters = [ParameterSummary(name, None, None, None, None) for name in run.names]
    else:
        # fmin and fmax pass over NaN; a column of NaN only gives NaN.
        smallest = _first_of_equals(values, numpy.fmin.reduce(values, axis=0))
        largest = _first_of_equals(values, numpy.fmax.reduce(values, axis=0))
        parameters = [
            ParameterSummary(name, first, last, _number(low), _number(high))
            for name, first, last, low, high in zip(
                run.names, values[0].tolist(), values[-1].tolist(), smallest, largest)
        ]
    return RunSummary(run.path, run.title, run.n_digits, run.steps, parameters)


def _first_of_equals(values: numpy.typing.NDArray[numpy.float32],
                     extremes: numpy.typing.NDArray[numpy.float32]) -> list[float]:
    """The extremes as Python floats, a zero being the column's first value equal to it: 0.0
    and -0.0 compare equal, and which of them a reduction keeps is not defined."""
    found: list[float] = extremes.tolist()
    for j in (extremes == 0).nonzero()[0].tolist():
        column = values[:, j]
        found[j] = column[(column == 0).argmax()].item()
    return found


def _number(value: float) -> Optional[float]:
    # NaN, the one value unequal to itself, is left only by a column of NaN.
    return value if value == value else None
