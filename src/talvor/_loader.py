"""Where the contents of a run come from: talvor's own native reader, which reads a plot file's
head and values in one pass, the values into one float32 table, without making a Python float
and without holding the interpreter lock, so that threads read files side by side. Everything
else in talvor gets its contents through load."""

from __future__ import annotations

import os
from contextlib import nullcontext
from dataclasses import dataclass
from typing import Callable, ContextManager, Optional, Sequence, Union

from talvor import _inputs, _reader
from talvor._inputs import Readable
from talvor._names import unique_names
from talvor.errors import PlotFileError

Table = _reader.Table

# The two widths the writing program uses: 6 and 9 significant digits.
WIDTHS = (12, 15)

# Given the names of the head once it is read, the indexes of the columns to keep: ascending,
# each once.
ChooseColumns = Callable[[list[str]], Sequence[int]]

# For tests only: the fewest bytes of a file each of its reading threads takes, so that small
# files are split among threads too. Unset, the reader's own measure (tens of megabytes) holds.
MIN_BYTES_PER_THREAD_VARIABLE = "TALVOR_MIN_BYTES_PER_THREAD"


@dataclass(frozen=True)
class Contents:
    title: str
    names: list[str]  # the whole head's, whatever the columns kept
    n_digits: int
    table: Optional[Table]  # None for the head alone


def load(source: Union[str, Readable], n_digits: Optional[int],
         head_only: bool = False, columns: Optional[ChooseColumns] = None,
         threads: int = 1) -> Contents:
    """The file's head and values, step-major, exactly as quorval.native_read_talvor reads them,
    from one opening and one pass over the file, which may be a FIFO, a pipe or /dev/stdin, or
    over a binary file object; compressed (gzip, bzip2, xz or zstd) or not.

    With n_digits None the width is found from the first block: 12 or 15, whichever reads every
    field of it as a number; 12 for a file without blocks or parameters, or one that breaks
    before its first block is whole, so that the module's own reason is given. With head_only,
    the table is None and nothing is read beyond what the width takes.

    With columns, the table keeps only the columns it chooses from the names, in the same pass:
    memory grows with them alone, and every field is still read and checked, with the same
    failures at the same places. Whatever columns raises ends the read with it.

    A plain file on disk is read by at most `threads` threads (0: as many as its size makes
    worth it), with the same result as on one; anything else, or a
    read of chosen columns, is read on one.

    Raises PlotFileError, with the module's text as the reason, where the module aborts, and
    with talvor's where the first block does not tell the width or a compressed stream is
    damaged (which decides before a bad layout); nothing is written on standard output or
    standard error. Exhausted memory raises MemoryError; a signal handler's exception
    (KeyboardInterrupt, say) ends a read that waits for a FIFO's or pipe's data, and whatever a
    file object raises ends its read."""
    path = source if isinstance(source, str) else _inputs.stream_name(source)
    try:
        with _opened(source) as opened:
            try:
                title, names, width, table = _reader.read(
                    opened.source, n_digits, head_only=head_only, wakeup=opened.wakeup,
                    columns=columns, threads=threads,
                    min_bytes_per_thread=_min_bytes_per_thread())
            except (_reader.ReadError, _reader.UnclearWidth) as error:
                failure = _damaged(path, opened, drain=True) or located_error(path, error)
            else:
                damaged = _damaged(path, opened, drain=False)
                if damaged is None:
                    return Contents(title, names, width, table)
                failure = damaged
    except _reader.ReadError as error:
        failure = located_error(path, error)
    except _inputs.MissingDecompressor as missing:
        failure = PlotFileError(path, str(missing))
    # Raised outside the handler, so that the native reader's error is neither its cause nor its
    # context: distributed (through tblib) pickles both with every exception it sends between
    # processes, and the reason is all the caller needs.
    raise failure


def _min_bytes_per_thread() -> int:
    """The tests' setting, or 0 for the reader's own measure."""
    setting = os.environ.get(MIN_BYTES_PER_THREAD_VARIABLE, "")
    return int(setting) if setting.isdigit() else 0


def _opened(source: Union[str, Readable]) -> ContextManager[_inputs.Opened]:
    if isinstance(source, str):
        return _inputs.opened_path(source)
    return nullcontext(_inputs.opened_stream(source))


def _damaged(path: str, opened: _inputs.Opened, drain: bool) -> Optional[PlotFileError]:
    """The error for a compressed stream's own complaint, or None. A layout failure of a
    compressed input is first checked against the rest of the stream: gzip, say, checks its CRC
    only at the end, and damage often shows first as a bad layout."""
    decompressed = opened.decompressed
    if decompressed is None or decompressed.damage(drain) is None:
        return None
    return PlotFileError(path, decompressed.damage_text())


def _truncated(opened: _inputs.Opened) -> bool:
    """Whether a compressed input merely ended early, as the file of a run cut short does."""
    return opened.decompressed is not None and opened.decompressed.truncated()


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
    # The bytes of the head and the complete blocks, as the reader took them: in a plain file
    # that was cut short, the offset where the block it cut begins.
    complete: int


def load_partial(source: Union[str, Readable], n_digits: Optional[int],
                 columns: Optional[ChooseColumns] = None) -> PartialContents:
    """As load (columns included), keeping the complete blocks of a file that ends inside a
    block: the failure the whole read gives there is `dropped`. A compressed file that was cut
    short (its archive ends early) gives its complete blocks too, the stream's complaint
    dropped. A fault elsewhere raises as load raises it."""
    path = source if isinstance(source, str) else _inputs.stream_name(source)
    try:
        with _opened(source) as opened:
            try:
                title, names, width, table, dropped, complete = _reader.read(
                    opened.source, n_digits, wakeup=opened.wakeup, partial=True,
                    columns=columns)
            except (_reader.ReadError, _reader.UnclearWidth) as error:
                failure = _damaged(path, opened, drain=True) or located_error(path, error)
            else:
                damaged = _damaged(path, opened, drain=False)
                if damaged is None or _truncated(opened):
                    lost = None if dropped is None else located_error(path, dropped)
                    return PartialContents(Contents(title, names, width, table),
                                           damaged if damaged is not None else lost, complete)
                failure = damaged
    except _reader.ReadError as error:
        failure = located_error(path, error)
    except _inputs.MissingDecompressor as missing:
        failure = PlotFileError(path, str(missing))
    raise failure
