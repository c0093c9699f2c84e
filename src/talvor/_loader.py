"""Where the contents of a run come from: talvor's own native reader, which reads a plot file's
head and values in one pass, the values into one float32 table, without making a Python float
and without holding the interpreter lock, so that threads read files side by side. Everything
else in talvor gets its contents through load."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Union

from talvor import _reader
from talvor._names import unique_names
from talvor._wait import signal_wakeup
from talvor.errors import PlotFileError

Table = _reader.Table

# The two widths the writing program uses: 6 and 9 significant digits.
WIDTHS = (12, 15)


@dataclass(frozen=True)
class Contents:
    title: str
    names: list[str]
    n_digits: int
    table: Optional[Table]  # None for the head alone


def load(path: str, n_digits: Optional[int], head_only: bool = False) -> Contents:
    """The file's head and values, step-major, exactly as quorval.native_read_talvor reads them,
    from one opening and one pass over the file, which may be a FIFO, a pipe or /dev/stdin.

    With n_digits None the width is found from the first block: 12 or 15, whichever reads every
    field of it as a number; 12 for a file without blocks or parameters, or one that breaks
    before its first block is whole, so that the module's own reason is given. With head_only,
    the table is None and nothing is read beyond what the width takes.

    Raises PlotFileError, with the module's text as the reason, where the module aborts, and
    with talvor's where the first block does not tell the width; nothing is written on standard
    output or standard error. Exhausted memory raises MemoryError; a signal handler's exception
    (KeyboardInterrupt, say) ends a read that waits for a FIFO's or pipe's data."""
    try:
        with _reader.open_file(path) as opened, signal_wakeup(opened.fileno()) as wakeup:
            title, names, width, table = _reader.read(opened.fileno(), n_digits,
                                                      head_only=head_only, wakeup=wakeup)
        return Contents(title, names, width, table)
    except (_reader.ReadError, _reader.UnclearWidth) as error:
        failure = located_error(path, error)
    # Raised outside the handler, so that the native reader's error is neither its cause nor its
    # context: distributed (through tblib) pickles both with every exception it sends between
    # processes, and the reason is all the caller needs.
    raise failure


def _unclear_width_reason(both: bool) -> str:
    if both:
        found = "with a field width of 12 and with one of 15"
    else:
        found = "with neither a field width of 12 nor one of 15"
    return (f"the first block reads as numbers {found}; "
            "give the width as n_digits (--n-digits on the command line)")


NativeError = Union[_reader.ReadError, _reader.UnclearWidth]


def located_error(path: str, error: NativeError,
                  names: Optional[list[str]] = None) -> PlotFileError:
    """The PlotFileError for a failure of the native reader, placed where the reader found it:
    the column named by its unique name, from the head read (or `names`, the head known)."""
    if isinstance(error, _reader.UnclearWidth):
        reason = _unclear_width_reason(error.args[0])
    else:
        reason = str(error)
    known = error.names if error.names is not None else names
    parameter = None
    if error.column is not None and known is not None and error.column < len(known):
        parameter = unique_names(known)[error.column]
    return PlotFileError(path, reason, error.line, error.step, parameter)


@dataclass(frozen=True)
class PartialContents:
    contents: Contents
    dropped: Optional[PlotFileError]  # the failure the end of the file cut it short with


def load_partial(path: str, n_digits: Optional[int]) -> PartialContents:
    """As load, keeping the complete blocks of a file that ends inside a block: the failure the
    whole read gives there is `dropped`. A fault elsewhere raises as load raises it."""
    try:
        with _reader.open_file(path) as opened, signal_wakeup(opened.fileno()) as wakeup:
            title, names, width, table, dropped, _ = _reader.read(
                opened.fileno(), n_digits, wakeup=wakeup, partial=True)
        lost = None if dropped is None else located_error(path, dropped)
        return PartialContents(Contents(title, names, width, table), lost)
    except (_reader.ReadError, _reader.UnclearWidth) as error:
        failure = located_error(path, error)
    raise failure
