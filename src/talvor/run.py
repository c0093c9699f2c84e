"""A run: one plot file read whole, with its title, parameter names and columns."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Iterator, Optional, Sequence, Union, cast

from talvor import _excel, _hdf5, _html, _loader, _netcdf, _patterns, _writers
from talvor._extras import missing_tool
from talvor._inputs import Readable, stream_name
from talvor._files import PathArgument as PathArgument
from talvor._names import unique_names
from talvor._selection import AnyTable, flat_values
from talvor.errors import MissingParameterError, PlotFileError

if TYPE_CHECKING:
    import numpy
    import numpy.typing
    import pandas
    import xarray


class Run:
    """The contents of one plot file.

    The values are held once, as the float32 table the native reader made (steps x parameters,
    step-major); `to_numpy`, `to_pandas` and `array` lend it without a copy. `columns` gives
    exactly what quorval.native_read_talvor returns for the file: one list of floats per
    parameter, in file order, each value a 32-bit float widened exactly. A column's list is made
    at its first use, and only that column's: `run[name]` costs one column, not the file.

    A run is also a mapping of its columns keyed by unique_names: `len(run)` is the number of
    parameters, iterating gives the unique names in file order, and `name in run` is true for a
    name or a unique name that `run[name]` finds."""

    def __init__(self, path: str, title: str, names: list[str], n_digits: int,
                 table: AnyTable) -> None:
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
        self._positions: Optional[dict[str, int]] = None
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
        """The column of the first parameter of that name, or of the one that unique_names
        names so."""
        return self._column(self._position(name))

    def __len__(self) -> int:
        return len(self.names)

    def __iter__(self) -> Iterator[str]:
        return iter(self.unique_names)

    def __contains__(self, name: object) -> bool:
        # The first parameter of each name has that name as its unique name, so the unique
        # names hold every name too.
        return name in self._unique_positions()

    def keys(self) -> list[str]:
        """The unique names, in file order (so that dict(run) gives every column)."""
        return list(self.unique_names)

    def column_by_unique_name(self, name: str) -> list[float]:
        """The column that unique_names names so: "A.1" is the second parameter named A."""
        try:
            return self._column(self.unique_names.index(name))
        except ValueError:
            raise MissingParameterError(self.path, name) from None

    def array(self, name: str) -> numpy.typing.NDArray[numpy.float32]:
        """The column of the first parameter of that name (or of that unique name) as a float32
        array of `steps` values: a view of the table (`to_numpy()[:, j]`), made without a copy,
        strided by the row."""
        return self.to_numpy()[:, self._position(name)]

    def _position(self, name: str) -> int:
        try:
            return self._unique_positions()[name]
        except (KeyError, TypeError):
            raise MissingParameterError(self.path, name) from None

    def _unique_positions(self) -> dict[str, int]:
        if self._positions is None:
            self._positions = {name: j for j, name in enumerate(self.unique_names)}
        return self._positions

    def _column(self, j: int) -> list[float]:
        column = self._lists.get(j)
        if column is None:
            column = self._lists[j] = _column_list(self._table, j)
        return column

    def __repr__(self) -> str:
        return (f"<talvor.Run {self.path!r}: {len(self.names)} parameters, "
                f"{self.steps} steps, n_digits={self.n_digits}>")

    def _repr_html_(self) -> str:
        """A compact summary for notebooks: the title, width and steps, and the first
        parameters with their first, last, smallest and largest value."""
        return _html.run_summary(self)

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

    def to_xarray(self, x: Optional[str] = None) -> xarray.Dataset:
        """An xarray Dataset of one float32 variable per parameter along the dimension `step`,
        named by unique_names, with the attrs title, n_digits and path. With x (a name or unique
        name), that parameter is a coordinate along `step` instead of a variable. The variables
        share the run's table, as to_numpy does."""
        return _netcdf.to_xarray(self, x)

    def to_netcdf(self, path: PathArgument) -> None:
        """Writes the run as netCDF-4 (see talvor.export.write_netcdf)."""
        _netcdf.write_netcdf(self, path)

    def to_hdf5(self, path: PathArgument) -> None:
        """Writes the run as HDF5 (see talvor.export.write_hdf5)."""
        _hdf5.write_hdf5(self, path)

    def to_excel(self, path: PathArgument) -> None:
        """Writes the run as an Excel workbook (see talvor.export.write_excel)."""
        _excel.write_excel(self, path)


def read(path: Union[PathArgument, Readable], n_digits: Optional[int] = None,
         parameters: Optional[Sequence[str]] = None, *, partial: bool = False,
         threads: Optional[int] = None) -> Run:
    """Reads a plot file whole, opening it once and reading it in one pass, so that a FIFO, a
    pipe or /dev/stdin reads as a file does.

    `path` may also be a readable binary file object (open(..., "rb"), io.BytesIO, a socket's
    file), read from where it stands to its end and left open; the run's path is then the
    object's `name` where that is a str, else "<stream>" (sys.stdin.buffer's is "<stdin>").
    A file compressed with gzip, bzip2, xz or zstd (told by its first bytes, not its name) is
    decompressed as it is read; zstd needs Python 3.14 or the backports-zstd package.

    With n_digits None the field width is found from the first block: 12 or 15, whichever reads
    every field of it as a number. A file without blocks or parameters, or whose head or first
    block cannot be read, is read with 12, for the module's own reason.

    With parameters, a list of patterns, the run keeps only the parameters they choose, in file
    order, each once: a pattern chooses the parameter of that unique name, else the parameters
    whose unique names match it as a glob (`*`, `?`, `[...]`) with case, else those that match
    it without case. The patterns are resolved against the head in the same pass, and only the
    chosen columns are kept, so that memory grows with them alone; every field of the file is
    still read and checked, and a fault in any column raises as it would without parameters.

    With partial, a file that ends inside a block (a run still going, or one that crashed) gives
    the run of its complete blocks, and `run.dropped` the error the whole read would raise. The
    head must be whole; a fault inside a complete block still raises; the width is found only
    from a complete first block.

    A plain file on disk is read by up to `threads` threads (default: as many as its size makes
    worth it, one for every 16 MB or so, within the cores this process may run on), with the
    same result as on one thread: the same values, or the same error at the same place.
    threads=1 reads on the calling thread alone, as read_many and talvor.dask read each file.
    A file object, a pipe or FIFO, a compressed file and a partial read are read on one thread.

    Raises PlotFileError, located by its line, step and parameter, when the file cannot be read
    or its width cannot be told, and MissingParameterError, naming the closest names, for a
    pattern that chooses none."""
    if isinstance(parameters, str):
        raise TypeError("parameters must be a list of patterns, not one str")
    if threads is not None and threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    if _is_file_object(path):
        stream = cast("Readable", path)
        source: Union[str, Readable] = stream
        text_path = stream_name(stream)
    else:
        text_path = _text_path(cast(PathArgument, path))
        source = text_path
    choice = None if parameters is None else _patterns.ColumnChoice(parameters)
    if partial:
        return _partial_run(source, text_path, n_digits, choice)[0]
    return _run_of(text_path, _loader.load(source, n_digits, columns=choice,
                                               threads=0 if threads is None else threads), choice)


def _partial_run(source: Union[str, Readable], text_path: str, n_digits: Optional[int],
                 choice: Optional[_patterns.ColumnChoice]) -> tuple[Run, int]:
    """The run that read(partial=True) gives, and the bytes of the source's head and complete
    blocks (see _loader.PartialContents)."""
    loaded = _loader.load_partial(source, n_digits, choice)
    run = _run_of(text_path, loaded.contents, choice)
    run.dropped = loaded.dropped
    return run, loaded.complete


def _is_file_object(path: object) -> bool:
    return not isinstance(path, (str, bytes, os.PathLike)) and hasattr(path, "read")


def _run_of(path: str, contents: _loader.Contents,
            choice: Optional[_patterns.ColumnChoice]) -> Run:
    """The run of what was read, of the columns `choice` kept when given.

    Raises MissingParameterError, naming the closest names, for a pattern that chose none."""
    assert contents.table is not None
    if choice is None:
        return Run(path, contents.title, contents.names, contents.n_digits, contents.table)
    if choice.missing is not None:
        raise MissingParameterError(path, choice.missing,
                                    _patterns.closest(choice.unique_names, choice.missing))
    positions = choice.positions
    run = Run(path, contents.title, [contents.names[j] for j in positions], contents.n_digits,
              contents.table)
    # The parameters keep the unique names they have in the file: "A.1" stays "A.1".
    run._unique_names = [choice.unique_names[j] for j in positions]
    return run


def _column_list(table: AnyTable, j: int) -> list[float]:
    """Column j as Python floats, each the exact widening of its float32 (as a C cast widens it,
    NaN payloads included), as quorval.native_read_talvor gives it; without numpy."""
    if table.steps == 0:
        return []  # a memoryview with a zero in its shape cannot be cast
    return cast("list[float]", flat_values(table)[j::table.parameters].tolist())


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
