"""Where the values of a run come from: talvor's own native reader, which reads a plot file into
one float32 table without making a Python float and without holding the interpreter lock, so that
threads read files side by side. Everything else in talvor gets its values through load_table."""

from __future__ import annotations

from talvor import _reader
from talvor.errors import PlotFileError

Table = _reader.Table


def load_table(path: str, n_digits: int) -> Table:
    """The file's values, step-major, exactly as quorval.native_read_talvor reads them.

    Raises PlotFileError, with the module's text as the reason, where the module aborts; nothing
    is written on standard output or standard error. Exhausted memory raises MemoryError."""
    try:
        return _reader.read_table(path, n_digits)
    except _reader.ReadError as error:
        raise PlotFileError(path, str(error)) from None
