"""Writing runs as CSV and Parquet, and exporting many plot files at once."""

from __future__ import annotations

import csv
import io
import os
import signal
import sys
from concurrent.futures import Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Iterator, Optional, Sequence

from talvor._extras import missing_tool
from talvor._files import write_atomically
from talvor.errors import PlotFileError
from talvor.run import PathArgument, Run, read

if TYPE_CHECKING:
    import numpy
    import numpy.typing

FORMATS = {"csv": ".csv", "parquet": ".parquet"}
# Rows turned into text at a time, which bounds the memory the text takes.
_CSV_ROWS_AT_ONCE = 4096


def write_csv(run: Run, path: PathArgument) -> None:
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
    for start in range(0, len(values), _CSV_ROWS_AT_ONCE):
        # numpy writes a float32 as the shortest text that reads back as the same float32.
        writer.writerows(values[start:start + _CSV_ROWS_AT_ONCE].astype(str).tolist())


def write_parquet(run: Run, path: PathArgument) -> None:
    """One float32 column per parameter, named as to_pandas names them. The file is written
    whole or not at all."""
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError as error:
        raise missing_tool("pyarrow") from error
    values = run.to_numpy()
    table = pyarrow.table({name: values[:, j] for j, name in enumerate(run.unique_names)})
    write_atomically(Path(path), lambda stream: pyarrow.parquet.write_table(table, stream))


_WRITERS = {"csv": write_csv, "parquet": write_parquet}


def output_path(path: PathArgument, to: str, directory: Optional[PathArgument] = None) -> Path:
    """Where a plot file is exported to: <stem>.csv or <stem>.parquet in the directory, or
    beside the file."""
    source = Path(path)
    folder = Path(directory) if directory is not None else source.parent
    return folder / (source.stem + FORMATS[to])


@dataclass(frozen=True)
class ExportResult:
    path: str
    # The file written, or None and the reason when it failed.
    output: Optional[str]
    reason: Optional[str] = None


def export_file(path: str, to: str, directory: Optional[str] = None,
                n_digits: Optional[int] = None) -> ExportResult:
    """Reads one plot file and writes it as CSV or Parquet. A file that cannot be read or written
    gives a result with its reason."""
    target = output_path(path, to, directory)
    try:
        run = read(path, n_digits)
    except PlotFileError as error:
        return ExportResult(path, None, error.reason)
    try:
        _WRITERS[to](run, target)
    except OSError as error:
        return ExportResult(path, None, f"cannot write {target}: {error.strerror or error}")
    return ExportResult(path, str(target))


def export_files(paths: Sequence[str], to: str, directory: Optional[str] = None,
                 n_digits: Optional[int] = None, jobs: int = 1,
                 progress: bool = False) -> Iterator[ExportResult]:
    """Exports each file (see export_file), in `jobs` processes, and gives the results in the
    order of `paths` as they come. The directory is made when missing. With `progress`, a
    progress bar goes to standard error.

    Raises ValueError, before anything is written, when two files would be written to the same
    output or an output would replace its own input."""
    if to not in FORMATS:
        raise ValueError(f"unknown format {to!r}: choose from {', '.join(FORMATS)}")
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    _check_outputs(paths, to, directory)
    if directory is not None:
        os.makedirs(directory, exist_ok=True)
    if jobs == 1:
        results: Iterator[ExportResult] = (export_file(p, to, directory, n_digits) for p in paths)
    else:
        results = _export_in_processes(paths, to, directory, n_digits, jobs)
    return _with_progress_bar(results, len(paths)) if progress else results


def _check_outputs(paths: Sequence[str], to: str, directory: Optional[str]) -> None:
    writers: dict[str, str] = {}
    for path in paths:
        source = os.path.realpath(path)
        target = os.path.realpath(output_path(path, to, directory))
        if target == source:
            raise ValueError(f"{path} would be replaced by its own export")
        first = writers.setdefault(target, path)
        if os.path.realpath(first) != source:
            raise ValueError(f"{first} and {path} would both be written to "
                             f"{output_path(path, to, directory)}")


def _export_in_processes(paths: Sequence[str], to: str, directory: Optional[str],
                         n_digits: Optional[int], jobs: int) -> Iterator[ExportResult]:
    pool = ProcessPoolExecutor(jobs, initializer=_leave_interrupts_to_parent)
    try:
        futures = [pool.submit(export_file, path, to, directory, n_digits) for path in paths]
        for path, future in zip(paths, futures):
            yield _result_of(path, future)
    finally:
        # On an interrupt the files being written are finished, the others never started.
        pool.shutdown(wait=True, cancel_futures=True)


def _leave_interrupts_to_parent() -> None:
    # Ctrl-C reaches the whole process group; the parent alone decides what stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _result_of(path: str, future: Future[ExportResult]) -> ExportResult:
    try:
        return future.result()
    except BrokenProcessPool:
        return ExportResult(path, None, "the process exporting it ended unexpectedly")


def _with_progress_bar(results: Iterator[ExportResult], total: int) -> Iterator[ExportResult]:
    try:
        from tqdm import tqdm
    except ImportError as error:
        raise missing_tool("tqdm") from error

    def counted() -> Iterator[ExportResult]:
        with tqdm(total=total, unit="file", file=sys.stderr) as bar:
            for result in results:
                bar.update()
                yield result

    return counted()
