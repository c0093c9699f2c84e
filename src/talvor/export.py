"""Exporting plot files as CSV or Parquet: one file here, many at once by a runner, which is
this process, worker processes of this machine, or the workers of a Dask cluster."""

from __future__ import annotations

import dataclasses
import functools
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, Optional, Sequence

from talvor import _cluster, _pool
from talvor._extras import missing_tool
from talvor._writers import WRITERS
from talvor._writers import write_csv as write_csv
from talvor._writers import write_parquet as write_parquet
from talvor.errors import PlotFileError
from talvor.run import PathArgument, read

FORMATS = {"csv": ".csv", "parquet": ".parquet"}
# Exports the files it is given, each result in the order of the files as it comes.
Runner = Callable[[Sequence[str]], Iterator["ExportResult"]]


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
    # For a file that could not be read, the located error (str() gives path, line and reason).
    error: Optional[PlotFileError] = None


def export_file(path: str, to: str, directory: Optional[str] = None,
                n_digits: Optional[int] = None, partial: bool = False) -> ExportResult:
    """Reads one plot file and writes it as CSV or Parquet. A file that cannot be read or written
    gives a result with its reason. With partial, the complete steps of a file that ends inside
    a block are written (see talvor.read)."""
    target = output_path(path, to, directory)
    try:
        run = read(path, n_digits, partial=partial)
    except PlotFileError as error:
        return ExportResult(path, None, error.reason, error)
    try:
        WRITERS[to](run, target)
    except OSError as error:
        return ExportResult(path, None, f"cannot write {target}: {error.strerror or error}")
    return ExportResult(path, str(target))


def export_files(paths: Sequence[str], to: str, directory: Optional[str] = None,
                 n_digits: Optional[int] = None, jobs: int = 1,
                 progress: bool = False,
                 scheduler: Optional[str] = None,
                 partial: bool = False) -> Iterator[ExportResult]:
    """Exports each file (see export_file), in `jobs` processes, or by the workers of the Dask
    cluster whose scheduler is at the address `scheduler`, and gives the results in the order of
    `paths` as they come. The directory is made when missing. With `progress`, a progress bar
    goes to standard error.

    Raises ValueError, before anything is written, when two files would be written to the same
    output or an output would replace its own input; ConnectionError when the scheduler cannot
    be reached."""
    if to not in FORMATS:
        raise ValueError(f"unknown format {to!r}: choose from {', '.join(FORMATS)}")
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    _check_outputs(paths, to, directory)
    if directory is not None:
        os.makedirs(directory, exist_ok=True)
    results = _runner(to, directory, n_digits, jobs, scheduler, partial)(paths)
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


def _runner(to: str, directory: Optional[str], n_digits: Optional[int], jobs: int,
            scheduler: Optional[str], partial: bool) -> Runner:
    if scheduler is not None:
        return _on_cluster(scheduler, to, directory, n_digits, partial)
    work = functools.partial(export_file, to=to, directory=directory, n_digits=n_digits,
                             partial=partial)
    if jobs == 1:
        return lambda paths: map(work, paths)
    return lambda paths: _pool.in_processes(work, paths, jobs, _lost_with_its_process)


def _lost_with_its_process(path: str) -> ExportResult:
    return ExportResult(path, None, "the process exporting it ended unexpectedly")


def _on_cluster(scheduler: str, to: str, directory: Optional[str],
                n_digits: Optional[int], partial: bool) -> Runner:
    """Each file read and written by a worker of the cluster, which is reached here, at once.
    The workers need not share this process's working directory, so they are given absolute
    paths; the files and the directory must be reachable under those names from the workers.
    The results name each file as it was given."""
    client = _cluster.connect(scheduler)
    folder = None if directory is None else os.path.abspath(directory)
    work = functools.partial(export_file, to=to, directory=folder, n_digits=n_digits,
                             partial=partial)

    def run(paths: Sequence[str]) -> Iterator[ExportResult]:
        results = _cluster.on_cluster(client, work, [os.path.abspath(p) for p in paths],
                                      _lost_with_its_worker)
        return (_named_as_given(result, path) for path, result in zip(paths, results))

    return run


def _named_as_given(result: ExportResult, path: str) -> ExportResult:
    error = result.error
    if error is not None:
        error = PlotFileError(path, error.reason, error.line, error.step, error.parameter)
    return dataclasses.replace(result, path=path, error=error)




def _lost_with_its_worker(path: str) -> ExportResult:
    return ExportResult(path, None, "the worker exporting it ended unexpectedly")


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
