"""The exceptions talvor raises for files it cannot read or parameters they lack."""

from __future__ import annotations

from typing import Sequence


class PlotFileError(Exception):
    """A plot file that cannot be read. `reason` is the extension module's own text for the
    failure, or talvor's where talvor itself found the fault.

    Unlike the module's NativeAbort this is an ordinary Exception, and it survives pickling, so a
    worker process can send it back."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(path, reason)
        self.path = path
        self.reason = reason

    def __str__(self) -> str:
        return f"{self.path}: {self.reason}"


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
