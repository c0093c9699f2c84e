"""Writing runs as CSV and Parquet, and exporting many plot files at once."""

from __future__ import annotations

import csv
import io
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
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
# How long a cancelled worker is given before it is sent SIGTERM again.
_RESEND_SECONDS = 0.5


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
                 progress: bool = False,
                 scheduler: Optional[str] = None) -> Iterator[ExportResult]:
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
    if scheduler is not None:
        from talvor.dask import export_on_cluster

        results: Iterator[ExportResult] = export_on_cluster(scheduler, paths, to, directory,
                                                            n_digits)
    elif jobs == 1:
        results = (export_file(p, to, directory, n_digits) for p in paths)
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
    """Each file exported by one of `jobs` worker processes. A worker that dies loses the file
    it was exporting and no other: a new worker takes its place for the files still to come."""
    options = (to, directory, n_digits)
    tasks = iter(enumerate(paths))
    finished: dict[int, ExportResult] = {}
    busy: list[_Worker] = []
    started: list[_Worker] = []
    try:
        for _ in range(min(jobs, len(paths))):
            _give_next_task(_Worker(options, started), tasks, busy)
        for index in range(len(paths)):
            while index not in finished:
                _collect_one(busy, finished, tasks, options, started)
            yield finished.pop(index)
    finally:
        # A worker busy here was interrupted and removes the file it was writing. Every worker
        # started is stopped, not only those in `busy`: an interruption can come while one is
        # between its answer and its next file, in no list but this one.
        for worker in started:
            worker.cancel()


class _Worker:
    """A process that exports the files it is sent, one at a time, until it is sent None."""

    def __init__(self, options: tuple[str, Optional[str], Optional[int]],
                 started: list[_Worker]) -> None:
        self.connection, their_end = multiprocessing.Pipe()
        self.process = multiprocessing.Process(target=_serve, args=(their_end, options),
                                               daemon=True)
        self.process.start()
        started.append(self)
        their_end.close()
        self.task: tuple[int, str] = (-1, "")

    def give(self, task: tuple[int, str]) -> None:
        self.task = task
        self.connection.send(task[1])

    def result(self) -> ExportResult:
        """The result of its task, or the loss of it when the process has died."""
        try:
            answer = self.connection.recv()
        except (EOFError, OSError):
            self.process.join()
            return ExportResult(self.task[1], None, "the process exporting it ended unexpectedly")
        if isinstance(answer, BaseException):
            raise answer
        assert isinstance(answer, ExportResult)
        return answer

    def cancel(self) -> None:
        # A SIGTERM that lands just before the worker blocks in a system call (the opening of a
        # FIFO that no one writes, say) is handled only once that call returns, which may be
        # never. Sent again, it breaks the call off and the pending one is handled. The worker's
        # handler runs once and then ignores SIGTERM, so no resend cuts its removal short.
        while True:
            self.process.terminate()
            self.process.join(_RESEND_SECONDS)
            if self.process.exitcode is not None:
                break
        self.connection.close()

    def stop(self) -> None:
        try:
            self.connection.send(None)
        except OSError:
            pass  # already gone
        self.process.join()
        self.connection.close()


def _give_next_task(worker: _Worker, tasks: Iterator[tuple[int, str]],
                    busy: list[_Worker]) -> None:
    task = next(tasks, None)
    if task is None:
        worker.stop()
    else:
        worker.give(task)
        busy.append(worker)


def _collect_one(busy: list[_Worker], finished: dict[int, ExportResult],
                 tasks: Iterator[tuple[int, str]],
                 options: tuple[str, Optional[str], Optional[int]],
                 started: list[_Worker]) -> None:
    ready = multiprocessing.connection.wait([worker.connection for worker in busy])
    for worker in [w for w in busy if w.connection in ready]:
        busy.remove(worker)
        finished[worker.task[0]] = worker.result()
        if not worker.process.is_alive():
            worker.connection.close()
            started.remove(worker)
            worker = _Worker(options, started)
        _give_next_task(worker, tasks, busy)


def _serve(connection: multiprocessing.connection.Connection,
           options: tuple[str, Optional[str], Optional[int]]) -> None:
    _leave_interrupts_to_parent()
    to, directory, n_digits = options
    parent = multiprocessing.parent_process()
    try:
        while True:
            path = _next_path(connection, parent)
            if path is None:
                return
            try:
                answer: object = export_file(path, to, directory, n_digits)
            except Exception as error:
                answer = error
            try:
                connection.send(answer)
            except ConnectionError:
                return  # the parent has gone; the file it asked for is whole all the same
    finally:
        # However the worker ends, a later SIGTERM (the parent's, or multiprocessing stopping its
        # daemon children as the parent exits) must not break into its way out.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)


def _next_path(connection: multiprocessing.connection.Connection,
               parent: Optional[multiprocessing.process.BaseProcess]) -> Optional[str]:
    """The next file to export, or None when there is none: the parent said so, or has gone."""
    # A forked worker holds copies of the parent's ends of the pipes made before it, its own
    # among them, so the parent's death need not end the pipe. It ends the parent's sentinel,
    # which only the workers started later hold as well, and each of them ends on its own first.
    watched: list[Any] = [connection] if parent is None else [connection, parent.sentinel]
    if connection not in multiprocessing.connection.wait(watched):
        return None
    try:
        path: Optional[str] = connection.recv()
    except (EOFError, ConnectionError):
        return None
    return path


def _leave_interrupts_to_parent() -> None:
    # Ctrl-C reaches the whole process group; the parent alone decides what stops, and stops a
    # worker with SIGTERM, which removes the file it was writing on the way out.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _exit_on_termination)


def _exit_on_termination(signum: int, frame: Any) -> None:
    # Once: a second SIGTERM must not cut short the removal of the file being written.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise SystemExit(128 + signum)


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
