"""Many runs read by Dask's workers: reduced to a row each where they are read, or as one Dask
DataFrame, each file read by the worker that computes its part; on local threads or processes, a
LocalCluster, or a batch system's cluster alike.

    import talvor.dask
    peaks = talvor.dask.reduce_runs("study/*.plt", lambda run: run.to_pandas().max())
    frame = talvor.dask.read_runs("study/*.plt")

talvor's reader lets go of the interpreter lock while it reads, so the threads of one worker read
files side by side: a worker of several threads, or Dask's default threaded scheduler, reads in
parallel as processes do. reduce_runs gives each task a batch of files and sends back only their
rows, so that neither a task per file nor a groupby costs more than the reading."""

from __future__ import annotations

import dataclasses
import glob
import os
import uuid
from typing import (TYPE_CHECKING, Any, Callable, Iterable, Literal, Mapping, Optional, Sequence,
                    Union, overload)

from talvor import _cluster, _loader
from talvor._extras import missing_tool
from talvor._names import unique_names
from talvor._order import natural_sorted
from talvor.errors import PlotFileError
from talvor.run import PathArgument, Run, read

try:
    import dask
    import dask.dataframe
    import numpy
    import pandas
except ImportError as error:
    raise missing_tool("dask[dataframe]") from error

# Some versions of Dask choose their DataFrame at import time, out of a type checker's sight,
# and leave from_map untyped: DataFrame is then Any.
if TYPE_CHECKING:
    from dask.dataframe import DataFrame  # type: ignore[attr-defined, unused-ignore]
_from_map: Callable[..., DataFrame] = getattr(dask.dataframe, "from_map")
# Untyped in Dask.
_delayed: Callable[..., Any] = getattr(dask, "delayed")
_compute: Callable[..., tuple[Any, ...]] = getattr(dask, "compute")
_get_scheduler: Callable[[], Any] = getattr(dask.base, "get_scheduler")

# The columns read_runs puts before the parameters: which file a row comes from, and its time
# step within that file.
RUN = "run"
STEP = "step"
ADDED_COLUMNS = (RUN, STEP)
# How many names a message lists before it only counts the rest.
_NAMES_SHOWN = 5
# What reduce_runs' function gives for a run: numbers by name.
RowOfNumbers = Union[Mapping[Any, Any], "pandas.Series"]


@dataclasses.dataclass(frozen=True)
class _SeriesRow:
    """A row that reduce_runs' function gave as a Series: its keys and its values as one array,
    which is sent and gathered into the frame as a block, where numbers one at a time cost about
    a twentieth of reading the file."""

    keys: tuple[Any, ...]
    values: numpy.ndarray[Any, Any]

    def as_dict(self) -> dict[Any, Any]:
        # Numpy's scalars keep their type, so a column of float32 values stays one.
        return dict(zip(self.keys, self.values))


# What a task of reduce_runs sends back for each file: its row, or why it could not be read.
Outcome = Union[dict[Any, Any], _SeriesRow, PlotFileError]


def read_runs(paths: Union[PathArgument, Iterable[PathArgument]],
              n_digits: Optional[int] = None,
              columns: Optional[Sequence[str]] = None,
              files_per_partition: int = 1) -> DataFrame:
    """A Dask DataFrame of many runs, in the order of `paths` (a glob pattern's matches sorted by
    name), one partition per `files_per_partition` files.

    Its columns are `run` (the file's path, categorical, one category per file), `step` (the
    time step within the file, from 0, an integer), then the parameters as Run.to_pandas gives
    them (float32, repeated names made unique), or only those named in `columns`, in that order.
    Parameters are matched by name, so every file must have the names of the first (in any
    order), or at least those in `columns`.

    Nothing is read here but the head of the first file, for the columns; each file is read by
    the worker that computes its partition, which also finds its width when `n_digits` is None.
    A relative path is read from this process's working directory, whatever the worker's.
    A file that cannot be read, or whose names differ, fails the computation with a
    PlotFileError naming it.

    Raises PlotFileError for a first file whose head cannot be read or lacks a name in
    `columns`, FileNotFoundError for a pattern that matches nothing, ValueError for no paths,
    repeated `columns`, a parameter named `run` or `step`, or files_per_partition below 1."""
    _check_batch_size("files_per_partition", files_per_partition)
    files = _file_list(paths, "read_runs")
    available = _parameter_names(files[0], n_digits)
    selected = _selected_names(files[0], available, columns)
    partition = _ReadPartition(
        names=tuple(selected), whole=columns is None, n_digits=n_digits,
        runs=pandas.CategoricalDtype(list(dict.fromkeys(files))), first=files[0])
    # The workers need not share the client's working directory; they read each file by its
    # absolute path, and name it as it was given.
    locations = [os.path.abspath(path) for path in files]
    starts = range(0, len(files), files_per_partition)
    # No column holds text for Dask to convert to Arrow strings (the paths are categories), so
    # every partition is spared a task that would change nothing.
    with dask.config.set({"dataframe.convert-string": False}):
        return _from_map(partition,
                         [tuple(files[s:s + files_per_partition]) for s in starts],
                         [tuple(locations[s:s + files_per_partition]) for s in starts],
                         meta=partition.empty_frame(), label="read-runs",
                         enforce_metadata=False)


@overload
def reduce_runs(paths: Union[PathArgument, Iterable[PathArgument]],
                function: Callable[[Run], RowOfNumbers], *,
                files_per_task: Optional[int] = ..., n_digits: Optional[int] = ...,
                on_error: Literal["raise"] = ...) -> pandas.DataFrame: ...


@overload
def reduce_runs(paths: Union[PathArgument, Iterable[PathArgument]],
                function: Callable[[Run], RowOfNumbers], *,
                files_per_task: Optional[int] = ..., n_digits: Optional[int] = ...,
                on_error: Literal["skip"]) -> tuple[pandas.DataFrame, list[PlotFileError]]: ...


def reduce_runs(paths: Union[PathArgument, Iterable[PathArgument]],
                function: Callable[[Run], RowOfNumbers], *,
                files_per_task: Optional[int] = None, n_digits: Optional[int] = None,
                on_error: str = "raise",
                ) -> Union[pandas.DataFrame, tuple[pandas.DataFrame, list[PlotFileError]]]:
    """function(run) for the run of each file, done where the file is read: a pandas DataFrame
    of one row per run, indexed by the path (the index named `run`) in the order of `paths` (a
    glob pattern's matches in natural order), its columns the keys of the mappings or Series that
    `function` gives (a key that a run lacks is NaN there).

    Each Dask task reads `files_per_task` files one after the other, calls `function` on each
    run as it is read and keeps only its row; the rows alone are sent back. By default a task
    takes as many files as make about two tasks for each worker thread. The tasks run on the
    scheduler in use: the default distributed Client if there is one, else Dask's own. A relative
    path is read from this process's working directory, whatever the worker's; `run.path` is
    the path as given, and so is a failure's.

    With on_error="raise" a file that cannot be read raises the PlotFileError of the first such
    file in the order of `paths`; the rest of its task's files are then not read. With
    on_error="skip" every file is read and the result is a pair (frame, failures): the rows of
    the runs that could be read and the PlotFileError of each file that could not, both in the
    order of `paths`. An exception that `function` raises is raised here either way.

    Raises FileNotFoundError for a pattern that matches nothing, ValueError for no paths or
    files_per_task below 1, TypeError for a result of `function` that is neither a mapping nor
    a Series."""
    if on_error not in ("raise", "skip"):
        raise ValueError(f'on_error must be "raise" or "skip", not {on_error!r}')
    if files_per_task is not None:
        _check_batch_size("files_per_task", files_per_task)
    files = _file_list(paths, "reduce_runs")
    client = _default_client()
    per_task = files_per_task or _cluster.items_per_task(len(files), _scheduler_threads(client))
    reduce = _ReduceBatch(function, n_digits, stop_at_failure=on_error == "raise")
    locations = [os.path.abspath(path) for path in files]
    calls = [(files[s:s + per_task], locations[s:s + per_task])
             for s in range(0, len(files), per_task)]
    batches = _batches_done(client, reduce, calls)
    paths_read: list[str] = []
    rows: list[Union[dict[Any, Any], _SeriesRow]] = []
    failures: list[PlotFileError] = []
    for start, outcomes in zip(range(0, len(files), per_task), batches):
        for path, outcome in zip(files[start:], outcomes):
            if isinstance(outcome, PlotFileError):
                if on_error == "raise":
                    raise outcome
                failures.append(outcome)
            else:
                paths_read.append(path)
                rows.append(outcome)
    frame = _frame_of_rows(rows, pandas.Index(paths_read, name=RUN))
    return frame if on_error == "raise" else (frame, failures)


def _check_batch_size(name: str, size: int) -> None:
    if size < 1:
        raise ValueError(f"{name} must be at least 1, not {size}")


def _default_client() -> Any:
    """The distributed Client whose cluster dask.compute would use now, or None where it would
    use Dask's own threads or processes."""
    client = getattr(_get_scheduler(), "__self__", None)
    return client if callable(getattr(client, "nthreads", None)) else None


def _batches_done(client: Any, reduce: _ReduceBatch,
                  calls: list[tuple[list[str], list[str]]]) -> list[list[Outcome]]:
    """reduce(*call) for each call, a task each: on the client's cluster, or with dask.compute
    where there is no client."""
    key = f"reduce-runs-{uuid.uuid4().hex}"
    if client is not None:
        return _cluster.results_of_calls(client, reduce, calls, key)
    tasks = [_delayed(reduce, pure=False)(*call, dask_key_name=f"{key}-{index}")
             for index, call in enumerate(calls)]
    return list(_compute(*tasks))


def _scheduler_threads(client: Any) -> int:
    """The worker threads of the scheduler that dask.compute would use now: those of the
    client's cluster, or Dask's own threads or processes where there is no client."""
    if client is not None:
        threads = _cluster.threads_of(client)
        if threads:
            return threads
    configured = dask.config.get("num_workers", None)
    return int(configured) if configured else (os.cpu_count() or 1)


def _file_list(paths: Union[PathArgument, Iterable[PathArgument]], caller: str) -> list[str]:
    if isinstance(paths, (str, os.PathLike)):
        pattern = _path_text(paths)
        files = natural_sorted(glob.glob(pattern, recursive=True))
        if not files:
            raise FileNotFoundError(f"no file matches {pattern!r}")
        return files
    files = [_path_text(path) for path in paths]
    if not files:
        raise ValueError(f"{caller} needs at least one path")
    return files


def _path_text(path: PathArgument) -> str:
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError(f"a path must be a str or os.PathLike of str, not {type(text).__name__}")
    return text


def _parameter_names(path: str, n_digits: Optional[int]) -> list[str]:
    """The first file's names, made unique as Run.to_pandas makes them, from its head alone (and
    its first block, where the width is to be found)."""
    return unique_names(_loader.load(path, n_digits, head_only=True).names)


def _selected_names(first: str, available: list[str],
                    columns: Optional[Sequence[str]]) -> list[str]:
    if columns is None:
        selected = available
    else:
        if isinstance(columns, str):
            raise TypeError("columns must be a sequence of names, not a str")
        selected = list(columns)
        repeated = sorted({name for name in selected if selected.count(name) > 1})
        if repeated:
            raise ValueError(f"columns names {_listed(repeated)} more than once")
        missing = [name for name in selected if name not in available]
        if missing:
            raise PlotFileError(first, f"it has no parameter named {_listed(missing)}")
    clashing = [name for name in selected if name in ADDED_COLUMNS]
    if clashing:
        raise ValueError(
            f"{first}: the parameter {_listed(clashing)} has the name of a column that "
            f"read_runs adds; leave it out with columns=[...]")
    return selected


@dataclasses.dataclass(frozen=True)
class _ReadPartition:
    """Reads one file into its partition, on a worker. A dataclass, so that Dask gives the same
    graph the same keys."""

    names: tuple[str, ...]
    # Whether every file must have exactly `names`, or only at least them.
    whole: bool
    n_digits: Optional[int]
    runs: pandas.CategoricalDtype
    first: str

    def __call__(self, paths: tuple[str, ...], locations: tuple[str, ...]) -> pandas.DataFrame:
        frames = [self._frame(path, location) for path, location in zip(paths, locations)]
        return frames[0] if len(frames) == 1 else pandas.concat(frames, ignore_index=True)

    def _frame(self, path: str, location: str) -> pandas.DataFrame:
        run = _read_as_given(path, location, self.n_digits)
        found = run.unique_names
        self._check_names(path, found)
        # The values of Run.to_pandas, built once in the frame's column order.
        values = run.to_numpy()
        if found != list(self.names):
            position = {name: j for j, name in enumerate(found)}
            values = values[:, [position[name] for name in self.names]]
        frame = pandas.DataFrame(values, columns=list(self.names), copy=False)
        steps = len(frame)
        frame.insert(0, STEP, numpy.arange(steps, dtype=numpy.int64))
        codes = numpy.full(steps, self.runs.categories.get_loc(path), dtype=numpy.int32)
        frame.insert(0, RUN, pandas.Categorical.from_codes(codes, dtype=self.runs))
        return frame

    def empty_frame(self) -> pandas.DataFrame:
        frame = pandas.DataFrame({name: numpy.empty(0, numpy.float32) for name in self.names})
        frame.insert(0, STEP, numpy.empty(0, numpy.int64))
        frame.insert(0, RUN, pandas.Categorical([], dtype=self.runs))
        return frame

    def _check_names(self, path: str, found: list[str]) -> None:
        missing = [name for name in self.names if name not in found]
        extra = [name for name in found if name not in self.names] if self.whole else []
        if not missing and not extra:
            return
        differences = []
        if missing:
            differences.append(f"it has no parameter named {_listed(missing)}")
        if extra:
            differences.append(f"it has {_listed(extra)} besides")
        raise PlotFileError(
            path, f"its parameters are not those of {self.first}: {'; '.join(differences)}")


@dataclasses.dataclass(frozen=True)
class _ReduceBatch:
    """One task of reduce_runs, on a worker: reads its files one at a time, keeping each run's
    row and no run."""

    function: Callable[[Run], RowOfNumbers]
    n_digits: Optional[int]
    # Whether the files after the first that cannot be read are left unread.
    stop_at_failure: bool

    def __call__(self, paths: list[str], locations: list[str]) -> list[Outcome]:
        outcomes: list[Outcome] = []
        for path, location in zip(paths, locations):
            try:
                run = _read_as_given(path, location, self.n_digits)
            except PlotFileError as error:
                outcomes.append(error)
                if self.stop_at_failure:
                    break
                continue
            outcomes.append(_row(path, self.function(run)))
        return outcomes


def _read_as_given(path: str, location: str, n_digits: Optional[int]) -> Run:
    """The run of the file at the absolute path `location`, named `path` as the caller gave it,
    as is a failure to read it."""
    try:
        # Each file on one thread: a worker's threads read files side by side.
        run = read(location, n_digits, threads=1)
    except PlotFileError as error:
        raise PlotFileError(path, error.reason, error.line, error.step, error.parameter) from None
    run.path = path
    return run


def _row(path: str, result: RowOfNumbers) -> Union[dict[Any, Any], _SeriesRow]:
    if isinstance(result, pandas.Series):
        return _SeriesRow(tuple(result.index.tolist()), result.to_numpy())
    if isinstance(result, Mapping):
        return dict(result)
    raise TypeError(f"{path}: the function gave a {type(result).__name__}, not a mapping or "
                    "Series of numbers")


def _frame_of_rows(rows: Sequence[Union[dict[Any, Any], _SeriesRow]],
                   index: pandas.Index) -> pandas.DataFrame:
    """The rows as one frame, as pandas makes it of their mappings: at once from their values
    where every row is a Series of the same names (text, each once) and the same type."""
    if rows and isinstance(rows[0], _SeriesRow) and _stackable(rows[0]):
        first = rows[0]
        if all(isinstance(row, _SeriesRow) and row.keys == first.keys
               and row.values.dtype == first.values.dtype for row in rows):
            values = numpy.stack([row.values for row in rows if isinstance(row, _SeriesRow)])
            return pandas.DataFrame(values, index=index, columns=list(first.keys), copy=False)
    return pandas.DataFrame([row.as_dict() if isinstance(row, _SeriesRow) else row
                             for row in rows], index=index)


def _stackable(row: _SeriesRow) -> bool:
    # Other keys (tuples, repeated names) or objects become columns otherwise in the one way
    # than in the other.
    return (row.values.dtype != object and all(type(key) is str for key in row.keys)
            and len(set(row.keys)) == len(row.keys))


def _listed(names: list[str]) -> str:
    shown = ", ".join(repr(name) for name in names[:_NAMES_SHOWN])
    rest = len(names) - _NAMES_SHOWN
    return f"{shown} and {rest} more" if rest > 0 else shown
