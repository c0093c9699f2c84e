"""Exporting plot files as CSV, Parquet, netCDF, HDF5 or Excel: one file here, many at once by a runner, which is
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
from talvor._excel import write_excel as write_excel
from talvor._extras import missing_tool
from talvor._hdf5 import write_hdf5 as write_hdf5
from talvor._netcdf import write_netcdf as write_netcdf
from talvor._inputs import Readable
from talvor._writers import Writable
from talvor._writers import write_csv as write_csv
from talvor._writers import write_parquet as write_parquet
from talvor.errors import MissingParameterError, PlotFileError
from talvor.run import PathArgument, read

# Each format's suffix and writer.
FORMATS = {"csv": ".csv", "parquet": ".parquet", "netcdf": ".nc", "hdf5": ".h5",
           "xlsx": ".xlsx"}
WRITERS: dict[str, Callable[[Writable, PathArgument], None]] = {
    "csv": write_csv, "parquet": write_parquet, "netcdf": write_netcdf, "hdf5": write_hdf5,
    "xlsx": write_excel}
# Dropped from a file's name before its export is named: f.plt.gz is exported as f.csv.
COMPRESSION_SUFFIXES = (".gz", ".bz2", ".xz", ".zst", ".zstd")
# Exports the files it is given, each result in the order of the files as it comes.
Runner = Callable[[Sequence[str]], Iterator["ExportResult"]]


def output_path(path: PathArgument, to: str, directory: Optional[PathArgument] = None) -> Path:
    """Where a plot file is exported to: <stem> and the format's suffix (FORMATS) in the
    directory, or beside the file."""
    source = Path(path)
    folder = Path(directory) if directory is not None else source.parent
    return folder / (Path(_without_compression_suffix(source.name)).stem + FORMATS[to])


def _without_compression_suffix(name: str) -> str:
    """f.plt.gz as f.plt: the suffix of a compressed file says how it is kept, not what it is."""
    for suffix in COMPRESSION_SUFFIXES:
        if name.lower().endswith(suffix) and len(name) > len(suffix):
            return name[:-len(suffix)]
    return name


@dataclass(frozen=True)
class ExportResult:
    path: str
    # The file written, or None and the reason when it failed.
    output: Optional[str]
    reason: Optional[str] = None
    # For a file that could not be read, the located error (str() gives path, line and reason).
    error: Optional[PlotFileError] = None


def export_file(path: str, to: str, directory: Optional[str] = None,
                n_digits: Optional[int] = None,
                parameters: Optional[Sequence[str]] = None,
                partial: bool = False, threads: Optional[int] = None) -> ExportResult:
    """Reads one plot file and writes it in the format `to` (a key of FORMATS), with only the
    parameters that the patterns `parameters` choose (see talvor.read) when given. A file that
    cannot be read or written, or lacks a parameter asked for, gives a result with its reason.
    With partial, the complete steps of a file that ends inside a block are written (see
    talvor.read). The file is read by up to `threads` threads, as talvor.read reads it."""
    target = output_path(path, to, directory)
    try:
        run = read(path, n_digits, parameters, partial=partial, threads=threads)
    except PlotFileError as error:
        return ExportResult(path, None, error.reason, error)
    except MissingParameterError as error:
        return ExportResult(path, None, error.reason)
    try:
        WRITERS[to](run, target)
    except OSError as error:
        return ExportResult(path, None, f"cannot write {target}: {error.strerror or error}")
    except ValueError as error:
        # A run that the format cannot hold, refused before anything was written.
        return ExportResult(path, None, str(error))
    return ExportResult(path, str(target))


def export_stream(stream: Readable, to: str, target: PathArgument,
                  n_digits: Optional[int] = None,
                  parameters: Optional[Sequence[str]] = None) -> ExportResult:
    """Reads a plot file from a binary file object (standard input, say) and writes it in the
    format `to` to `target`, whose folder is made when missing, with only the parameters that
    `parameters` choose when given (as export_file). The result names the stream as talvor.read
    does."""
    if to not in FORMATS:
        raise ValueError(f"unknown format {to!r}: choose from {', '.join(FORMATS)}")
    try:
        run = read(stream, n_digits, parameters)
    except PlotFileError as error:
        return ExportResult(error.path, None, error.reason, error)
    except MissingParameterError as error:
        return ExportResult(error.path, None, error.reason)
    output = Path(target)
    try:
        if str(output.parent):
            os.makedirs(output.parent, exist_ok=True)
        WRITERS[to](run, output)
    except OSError as error:
        return ExportResult(run.path, None, f"cannot write {output}: {error.strerror or error}")
    except ValueError as error:
        return ExportResult(run.path, None, str(error))
    return ExportResult(run.path, str(output))


def export_files(paths: Sequence[str], to: str, directory: Optional[str] = None,
                 n_digits: Optional[int] = None, jobs: int = 1,
                 progress: bool = False,
                 scheduler: Optional[str] = None,
                 parameters: Optional[Sequence[str]] = None,
                 partial: bool = False) -> Iterator[ExportResult]:
    """Exports each file (see export_file, which `parameters` and `partial` are given to), in
    `jobs` processes, or by the workers of the Dask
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
    chosen = None if parameters is None else tuple(parameters)
    results = _runner(to, directory, n_digits, jobs, scheduler, chosen, partial)(paths)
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
            scheduler: Optional[str], parameters: Optional[Sequence[str]],
            partial: bool) -> Runner:
    if scheduler is not None:
        return _on_cluster(scheduler, to, directory, n_digits, parameters, partial)
    work = functools.partial(export_file, to=to, directory=directory, n_digits=n_digits,
                             parameters=parameters, partial=partial)
    if jobs == 1:
        return lambda paths: map(work, paths)
    # The processes share the cores: each reads its file on one thread.
    one_thread = functools.partial(work, threads=1)
    return lambda paths: _pool.in_processes(one_thread, paths, jobs, _lost_with_its_process)


def _lost_with_its_process(path: str) -> ExportResult:
    return ExportResult(path, None, "the process exporting it ended unexpectedly")


def _on_cluster(scheduler: str, to: str, directory: Optional[str],
                n_digits: Optional[int], parameters: Optional[Sequence[str]],
                partial: bool) -> Runner:
    """Each file read and written by a worker of the cluster, which is reached here, at once.
    The workers need not share this process's working directory, so they are given absolute
    paths; the files and the directory must be reachable under those names from the workers.
    The results name each file as it was given."""
    client = _cluster.connect(scheduler)
    folder = None if directory is None else os.path.abspath(directory)
    # A worker's threads export files side by side, each read on one thread.
    work = functools.partial(export_file, to=to, directory=folder, n_digits=n_digits,
                             parameters=parameters, partial=partial, threads=1)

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
