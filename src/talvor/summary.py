"""What `talvor info` shows of a run: per parameter its first, last, smallest and largest value."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

from talvor._numbers import json_number
from talvor.run import Run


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
    parameters = [_summarize_column(name, column) for name, column in zip(run.names, run.columns)]
    return RunSummary(run.path, run.title, run.n_digits, run.steps, parameters)


def _summarize_column(name: str, column: list[float]) -> ParameterSummary:
    # NaN is the one value unequal to itself.
    numbers = [value for value in column if value == value]
    return ParameterSummary(
        name,
        column[0] if column else None,
        column[-1] if column else None,
        min(numbers) if numbers else None,
        max(numbers) if numbers else None,
    )
