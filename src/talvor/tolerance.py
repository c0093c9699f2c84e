"""Tolerances of curve comparisons: the half-height and half-width of the box around each
reference point, set per parameter by name patterns, in code or in a TOML file."""

from __future__ import annotations

import fnmatch
import math
import sys
from dataclasses import dataclass, fields
from pathlib import Path
from typing import TYPE_CHECKING, Any, Mapping, Optional, Sequence, Union

if TYPE_CHECKING:
    import numpy
    import numpy.typing

    FloatArray = numpy.typing.NDArray[numpy.float64]


@dataclass(frozen=True)
class Tolerance:
    """How far a candidate curve may stray from the reference: along y by `atol` (absolute),
    `rtol` (times the reference's local |y|) and `range_rtol` (times the range of the reference
    curve, max - min); along x by `x_atol`, `x_rtol` (times the local |x|) and `x_range_rtol`
    (times the range of x). Where several apply, the largest holds. All default to 0: exact."""

    atol: float = 0.0
    rtol: float = 0.0
    range_rtol: float = 0.0
    x_atol: float = 0.0
    x_rtol: float = 0.0
    x_range_rtol: float = 0.0

    def __post_init__(self) -> None:
        for field in fields(self):
            value = getattr(self, field.name)
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"Tolerance {field.name} must be a number, not "
                                f"{type(value).__name__}")
            if math.isnan(value) or value < 0 or math.isinf(value):
                raise ValueError(f"Tolerance {field.name} must be a finite number of at least 0, "
                                 f"not {value}")
            object.__setattr__(self, field.name, float(value))

    def half_heights(self, y: FloatArray) -> FloatArray:
        """The half-height of the box at each reference value (the rows of y are curves)."""
        import numpy

        heights = numpy.full(y.shape, self.atol)
        if self.range_rtol:
            finite = numpy.where(numpy.isfinite(y), y, numpy.nan)
            with numpy.errstate(invalid="ignore"), _quiet_all_nan():
                spread = numpy.nanmax(finite, axis=-1) - numpy.nanmin(finite, axis=-1)
            spread = numpy.where(numpy.isnan(spread), 0.0, spread)
            heights = numpy.maximum(heights, self.range_rtol * spread[..., None])
        if self.rtol:
            with numpy.errstate(invalid="ignore"):
                heights = numpy.maximum(heights, self.rtol * numpy.abs(y))
        return heights

    def half_widths(self, x: FloatArray) -> FloatArray:
        """The half-width of the box at each reference x."""
        import numpy

        spread = float(x[-1] - x[0]) if len(x) else 0.0
        widths = numpy.full(x.shape, max(self.x_atol, self.x_range_rtol * spread))
        if self.x_rtol:
            widths = numpy.maximum(widths, self.x_rtol * numpy.abs(x))
        return widths

    @property
    def x_part(self) -> tuple[float, float, float]:
        return (self.x_atol, self.x_rtol, self.x_range_rtol)


class _quiet_all_nan:
    """nanmax of an all-NaN column warns; such a column has no range, which is 0 here."""

    def __enter__(self) -> None:
        import warnings

        self._catcher = warnings.catch_warnings()
        self._catcher.__enter__()
        warnings.simplefilter("ignore", RuntimeWarning)

    def __exit__(self, *exc: Any) -> None:
        self._catcher.__exit__(*exc)


Patterns = Mapping[str, Tolerance]


def tolerance_for(name: str, tolerances: Optional[Patterns], default: Tolerance) -> Tolerance:
    """The tolerance of the first pattern that matches the name, else the default."""
    found = matching(name, tolerances)
    return default if found is None else found


def matching(name: str, tolerances: Optional[Patterns]) -> Optional[Tolerance]:
    """The tolerance of the first pattern that matches the name, if any. Patterns are shell
    globs matched against the whole unique name, case-sensitively."""
    for pattern, tolerance in (tolerances or {}).items():
        if fnmatch.fnmatchcase(name, pattern):
            return tolerance
    return None


def unmatched_patterns(tolerances: Optional[Patterns], names: Sequence[str]) -> list[str]:
    """The patterns that match none of the names."""
    return [pattern for pattern in (tolerances or {})
            if not any(fnmatch.fnmatchcase(name, pattern) for name in names)]


class ToleranceFileError(ValueError):
    """A tolerance file that cannot be used: the message names the file, the table and the
    key."""


@dataclass(frozen=True)
class ToleranceFile:
    """What a tolerance file holds: the default and the patterns in the file's order."""

    path: str
    default: Tolerance
    patterns: dict[str, Tolerance]
    # The place of each pattern in the file, for messages: "[[parameter]] 3".
    places: dict[str, str]

    def check_matches(self, names_of_runs: Sequence[Sequence[str]]) -> None:
        """Raises ToleranceFileError for a pattern that matches no name of any of the runs."""
        every = [name for names in names_of_runs for name in names]
        for pattern in unmatched_patterns(self.patterns, every):
            raise ToleranceFileError(f"{self.path}: {self.places[pattern]}: match {pattern!r} "
                                     "matches no parameter of any run")


_FIELDS = [field.name for field in fields(Tolerance)]


def read_tolerances(path: Union[str, Path]) -> ToleranceFile:
    """Reads a TOML file of a [default] table and [[parameter]] entries, each with
    match = "PATTERN" and fields of Tolerance; the fields an entry leaves out are the
    default's.

    Raises ToleranceFileError naming the table and key of an unknown key, a value that is not a
    number of at least 0, or a pattern given twice; OSError when the file cannot be read."""
    loads = _toml_loader()
    text = Path(path).read_text(encoding="utf-8")
    try:
        document = loads(text)
    except ValueError as error:  # tomllib.TOMLDecodeError is a ValueError
        raise ToleranceFileError(f"{path}: not TOML: {error}") from None
    for key in document:
        if key not in ("default", "parameter"):
            raise ToleranceFileError(f"{path}: unknown table {key!r}: give [default] and "
                                     "[[parameter]] entries")
    default_table = document.get("default", {})
    if not isinstance(default_table, dict):
        raise ToleranceFileError(f"{path}: [default] must be a table")
    default = _tolerance_of(path, "[default]", default_table, {})
    entries = document.get("parameter", [])
    if not isinstance(entries, list):
        raise ToleranceFileError(f"{path}: parameter must be written [[parameter]]")
    patterns: dict[str, Tolerance] = {}
    places: dict[str, str] = {}
    for number, entry in enumerate(entries, start=1):
        place = f"[[parameter]] {number}"
        pattern = entry.get("match")
        if not isinstance(pattern, str) or not pattern:
            raise ToleranceFileError(f"{path}: {place}: needs match = \"PATTERN\"")
        if pattern in patterns:
            raise ToleranceFileError(f"{path}: {place}: match {pattern!r} is given twice")
        fields_of_entry = {k: v for k, v in entry.items() if k != "match"}
        # What an entry leaves out is the default's: an x tolerance set once holds for all.
        patterns[pattern] = _tolerance_of(path, place, fields_of_entry, vars(default))
        places[pattern] = place
    return ToleranceFile(str(path), default, patterns, places)


def _tolerance_of(path: Union[str, Path], place: str, table: dict[str, Any],
                  base: dict[str, float]) -> Tolerance:
    values = dict(base)
    for key, value in table.items():
        if key not in _FIELDS:
            raise ToleranceFileError(f"{path}: {place}: unknown key {key!r}")
        if isinstance(value, bool) or not isinstance(value, (int, float)) \
                or not value >= 0 or math.isinf(value):
            raise ToleranceFileError(f"{path}: {place}: {key} must be a finite number of at "
                                     f"least 0, not {value!r}")
        values[key] = float(value)
    return Tolerance(**values)


def _toml_loader() -> Any:
    if sys.version_info >= (3, 11):
        import tomllib

        return tomllib.loads
    try:
        import tomli
    except ImportError as error:
        from talvor._extras import missing_tool

        raise missing_tool("tomli") from error
    return tomli.loads


def tolerance_options(file: Optional[ToleranceFile], runs: Sequence[Any], rtol: float,
                      atol: float) -> dict[str, Any]:
    """compare's keywords for a command line's tolerances: those of the file, checked against
    the runs' names, with --rtol and --atol as the file's default when it has no [default], or
    rtol and atol alone without a file."""
    if file is None:
        return {"rtol": rtol, "atol": atol}
    file.check_matches([run.unique_names for run in runs])
    if rtol or atol:
        if file.default != Tolerance():
            raise ToleranceFileError(f"{file.path}: [default] is given, and --rtol or --atol "
                                     "too: give one of them")
        return {"tolerance": Tolerance(rtol=rtol, atol=atol), "tolerances": file.patterns}
    return {"tolerance": file.default, "tolerances": file.patterns}
