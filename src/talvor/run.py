"""A run: one plot file read whole, with its title, parameter names and columns."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Optional, cast

from talvor import _loader, _writers
from talvor._extras import missing_tool
from talvor._files import PathArgument as PathArgument
from talvor._names import unique_names
from talvor.errors import MissingParameterError, PlotFileError

if TYPE_CHECKING:
    import numpy
    import numpy.typing
    import pandas


class Run:
    """The contents of one plot file.

    The values are held once, as the float32 table the native reader made (steps x parameters,
    step-major); `to_numpy`, `to_pandas` and `array` lend it without a copy. `columns` gives
    exactly what quorval.native_read_talvor returns for the file: one list of floats per
    parameter, in file order, each value a 32-bit float widened exactly. A column's list is made
    at its first use, and only that column's: `run[name]` costs one column, not the file."""

    def __init__(self, path: str, title: str, names: list[str], n_digits: int,
                 table: _loader.Table) -> None:
        if len(names) != table.parameters:
            raise ValueError(f"{len(names)} names for {table.parameters} columns")
        self.path = path
        self.title = title
        self.names = names
        self.n_digits = n_digits
        self._table = table
        # The lists made so far, by the column's position.
        self._lists: dict[int, list[float]] = {}
        self._columns: Optional[list[list[float]]] = None
        self._unique_names: Optional[list[str]] = None
        # Where a partial read found the file cut short; see `complete`.
        self.dropped: Optional[PlotFileError] = None
        # Whether a followed run begins a new file (see talvor.follow).
        self.restarted = False

    @property
    def complete(self) -> bool:
        """False for a run read with partial=True from a file that ends inside a block: its
        steps are the complete blocks, and `dropped` is the error the whole read gave."""
        return self.dropped is None

    @property
    def steps(self) -> int:
        """The number of time steps; 0 for a file without parameters."""
        return self._table.steps

    @property
    def columns(self) -> list[list[float]]:
        """One list of floats per parameter, as quorval.native_read_talvor returns them."""
        if self._columns is None:
            self._columns = [self._column(j) for j in range(self._table.parameters)]
        return self._columns

    @property
    def unique_names(self) -> list[str]:
        """The names with repeats made unique as pandas.read_csv makes them: A, A.1, A.2, ...
        These name the columns of to_pandas, CSV and Parquet."""
        if self._unique_names is None:
            self._unique_names = unique_names(self.names)
        return self._unique_names

    def __getitem__(self, name: str) -> list[float]:
        """The column of the first parameter of that name."""
        return self._column(self._position(name))

    def column_by_unique_name(self, name: str) -> list[float]:
        """The column that unique_names names so: "A.1" is the second parameter named A."""
        try:
            return self._column(self.unique_names.index(name))
        except ValueError:
            raise MissingParameterError(self.path, name) from None

    def array(self, name: str) -> numpy.typing.NDArray[numpy.float32]:
        """The column of the first parameter of that name as a float32 array of `steps` values:
        a view of the table (`to_numpy()[:, j]`), made without a copy, strided by the row."""
        return self.to_numpy()[:, self._position(name)]

    def _position(self, name: str) -> int:
        try:
            return self.names.index(name)
        except ValueError:
            raise MissingParameterError(self.path, name) from None

    def _column(self, j: int) -> list[float]:
        column = self._lists.get(j)
        if column is None:
            column = self._lists[j] = _column_list(self._table, j)
        return column

    def __repr__(self) -> str:
        return (f"<talvor.Run {self.path!r}: {len(self.names)} parameters, "
                f"{self.steps} steps, n_digits={self.n_digits}>")

    def to_numpy(self) -> numpy.typing.NDArray[numpy.float32]:
        """A float32 array of shape (steps, parameters), C-contiguous, made without a copy: it
        shares the run's own values and keeps them alive for as long as it lives. Writing into it
        changes the run (the lists of `columns` too, where not yet made); take `.copy()` for one
        of your own."""
        try:
            import numpy
        except ImportError as error:
            raise missing_tool("numpy") from error
        return numpy.asarray(self._table)

    def to_pandas(self) -> pandas.DataFrame:
        """A DataFrame of one float32 column per parameter, in file order, named by
        unique_names."""
        try:
            import pandas
        except ImportError as error:
            raise missing_tool("pandas") from error
        return pandas.DataFrame(self.to_numpy(), columns=self.unique_names, copy=False)

    def to_csv(self, path: PathArgument) -> None:
        """Writes the run as CSV (see talvor.export.write_csv)."""
        _writers.write_csv(self, path)

    def to_parquet(self, path: PathArgument) -> None:
        """Writes the run as Parquet (see talvor.export.write_parquet)."""
        _writers.write_parquet(self, path)


def read(path: PathArgument, n_digits: Optional[int] = None, *, partial: bool = False) -> Run:
    """Reads a plot file whole, opening it once and reading it in one pass, so that a FIFO, a
    pipe or /dev/stdin reads as a file does.

    With n_digits None the field width is found from the first block: 12 or 15, whichever reads
    every field of it as a number. A file without blocks or parameters, or whose head or first
    block cannot be read, is read with 12, for the module's own reason.

    With partial, a file that ends inside a block (a run still going, or one that crashed) gives
    the run of its complete blocks, and `run.dropped` the error the whole read would raise. The
    head must be whole; a fault inside a complete block still raises; the width is found only
    from a complete first block.

    Raises PlotFileError, located by its line, step and parameter, when the file cannot be read
    or its width cannot be told."""
    text_path = _text_path(path)
    if partial:
        return _read_partial(text_path, n_digits)
    contents = _loader.load(text_path, n_digits)
    assert contents.table is not None
    return Run(text_path, contents.title, contents.names, contents.n_digits, contents.table)


def _read_partial(path: str, n_digits: Optional[int]) -> Run:
    loaded = _loader.load_partial(path, n_digits)
    contents = loaded.contents
    assert contents.table is not None
    run = Run(path, contents.title, contents.names, contents.n_digits, contents.table)
    run.dropped = loaded.dropped
    return run


def _column_list(table: _loader.Table, j: int) -> list[float]:
    """Column j as Python floats, each the exact widening of its float32 (as a C cast widens it,
    NaN payloads included), as quorval.native_read_talvor gives it; without numpy."""
    if table.steps == 0:
        return []  # a memoryview with a zero in its shape cannot be cast
    values = memoryview(table).cast("B").cast("f")
    return cast("list[float]", values[j::table.parameters].tolist())


def _text_path(path: PathArgument) -> str:
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError(f"path must be a str or os.PathLike of str, not {type(text).__name__}")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        # The extension module takes a path as UTF-8 text only.
        raise PlotFileError(text, "the file name is not valid UTF-8, which the reader needs") \
            from None
    return text
