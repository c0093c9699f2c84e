"""The exceptions talvor raises for files it cannot read or parameters they lack."""

from __future__ import annotations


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

    def __init__(self, path: str, name: str) -> None:
        super().__init__(path, name)
        self.path = path
        self.name = name

    def __str__(self) -> str:
        return f"{self.path}: no parameter named {self.name!r}"
