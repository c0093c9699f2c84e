"""The exceptions talvor raises for files it cannot read or parameters they lack."""

from __future__ import annotations

from typing import Any, Optional, Sequence


class PlotFileError(Exception):
    """A plot file that cannot be read. `reason` is the extension module's own text for the
    failure, or talvor's where talvor itself found the fault.

    `line` (1-based, of the file; for a missing line, the line that was due), `step` (the 1-based
    block) and `parameter` (its unique name) say where the file breaks, each None where it does
    not apply or is not known.

    Unlike the module's NativeAbort this is an ordinary Exception, and it survives pickling with
    all its attributes, so a worker process can send it back."""

    def __init__(self, path: str, reason: str, line: Optional[int] = None,
                 step: Optional[int] = None, parameter: Optional[str] = None) -> None:
        super().__init__(path, reason)
        self.path = path
        self.reason = reason
        self.line = line
        self.step = step
        self.parameter = parameter

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.path, self.reason, self.line, self.step, self.parameter))

    def __str__(self) -> str:
        if self.line is None:
            return f"{self.path}: {self.reason}"
        where = [f"step {self.step}"] if self.step is not None else []
        if self.parameter is not None:
            where.append(f"parameter {self.parameter}")
        tail = f" ({', '.join(where)})" if where else ""
        return f"{self.path}:{self.line}: {self.reason}{tail}"


class MissingParameterError(KeyError):
    """A parameter asked for by name that a run does not have."""

    def __init__(self, path: str, name: str, closest: Sequence[str] = ()) -> None:
        super().__init__(path, name, tuple(closest))
        self.path = path
        self.name = name
        # The run's names nearest to the one asked for, the nearest first; maybe none.
        self.closest = tuple(closest)

    @property
    def reason(self) -> str:
        """What is missing, without the file's path."""
        text = f"no parameter named {self.name!r}"
        if self.closest:
            text += "; the closest: " + ", ".join(repr(name) for name in self.closest)
        return text

    def __str__(self) -> str:
        return f"{self.path}: {self.reason}"
