"""One run written as a CSV or Parquet file, from its float32 table; what a writer needs of a
run."""

from __future__ import annotations

import csv
import io
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Protocol, Sequence

from talvor._extras import missing_tool
from talvor._files import PathArgument, write_atomically

if TYPE_CHECKING:
    import numpy
    import numpy.typing

# Values turned into text at a time, which bounds the memory the text takes whatever the number
# of parameters: a value costs about 200 bytes as text, as numpy's and then as Python's.
_CSV_VALUES_AT_ONCE = 1 << 16


class Writable(Protocol):
    """What a writer needs of a run (a talvor.Run): its column names, its values, and what the
    file says of itself."""

    path: str
    title: str
    n_digits: int
    names: list[str]

    @property
    def unique_names(self) -> list[str]: ...

    @property
    def steps(self) -> int: ...

    def to_numpy(self) -> numpy.typing.NDArray[numpy.float32]: ...


def write_csv(run: Writable, path: PathArgument) -> None:
    """A header of the names (made unique as to_pandas makes them), then one row per time step,
    each value the shortest decimal text that reads back as the same float32 ("2.4", "nan",
    "inf", "-inf"), quoted by the csv module's rules. The file is written whole or not at all."""
    values = run.to_numpy()

    def write(stream: BinaryIO) -> None:
        text = io.TextIOWrapper(stream, encoding="utf-8", newline="")
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(run.unique_names)
        _write_rows(writer, values)
        text.flush()
        text.detach()

    write_atomically(Path(path), write)


def _write_rows(writer: Any, values: numpy.typing.NDArray[numpy.float32]) -> None:
    rows_at_once = max(1, _CSV_VALUES_AT_ONCE // max(1, values.shape[1]))
    for start in range(0, len(values), rows_at_once):
        # numpy writes a float32 as the shortest text that reads back as the same float32.
        writer.writerows(values[start:start + rows_at_once].astype(str).tolist())


def float32_texts(values: Sequence[float]) -> list[str]:
    """Each value, taken as a float32, as the CSV writes it: the shortest text that reads back
    as the same float32, in numpy's notation (2.4, -6.35125e+13, nan, inf)."""
    try:
        import numpy
    except ImportError as error:
        raise missing_tool("numpy") from error
    texts: list[str] = numpy.array(values, dtype=numpy.float32).astype(str).tolist()
    return texts


def write_parquet(run: Writable, path: PathArgument) -> None:
    """One float32 column per parameter, named as to_pandas names them, and the run's title,
    width and path as the schema's metadata `talvor.title`, `talvor.n_digits` and
    `talvor.path`. The file is written whole or not at all."""
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError as error:
        raise missing_tool("pyarrow") from error
    values = run.to_numpy()
    table = pyarrow.table({name: values[:, j] for j, name in enumerate(run.unique_names)},
                          metadata={"talvor.title": run.title,
                                    "talvor.n_digits": str(run.n_digits),
                                    "talvor.path": run.path})
    write_atomically(Path(path), lambda stream: pyarrow.parquet.write_table(table, stream))


