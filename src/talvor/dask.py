"""Many runs as one Dask DataFrame, one partition per plot file, each file read by the worker that
computes its partition: on local processes, a LocalCluster, or a batch system's cluster alike.

    import talvor.dask
    frame = talvor.dask.read_runs("study/*.plt")
    peaks = frame.groupby("run", observed=True)["PRESSURE"].max(split_out=1).compute()

talvor's reader lets go of the interpreter lock while it reads, so the threads of one worker read
files side by side: a worker of several threads, or Dask's default threaded scheduler, reads in
parallel as processes do. Each partition is one run, so a reduction per run needs one tree
reduction (split_out=1), never a shuffle."""

from __future__ import annotations

import dataclasses
import glob
import os
from typing import TYPE_CHECKING, Callable, Iterable, Optional, Sequence, Union

from talvor import _loader
from talvor._extras import missing_tool
from talvor._names import unique_names
from talvor.errors import PlotFileError
from talvor.run import PathArgument, read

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

# The columns read_runs puts before the parameters: which file a row comes from, and its time
# step within that file.
RUN = "run"
STEP = "step"
ADDED_COLUMNS = (RUN, STEP)
# How many names a message lists before it only counts the rest.
_NAMES_SHOWN = 5


def read_runs(paths: Union[PathArgument, Iterable[PathArgument]],
              n_digits: Optional[int] = None,
              columns: Optional[Sequence[str]] = None) -> DataFrame:
    """A Dask DataFrame of many runs, one partition per file, in the order of `paths` (a glob
    pattern's matches sorted by name).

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
    repeated `columns`, or a parameter named `run` or `step`."""
    files = _file_list(paths)
    available = _parameter_names(files[0], n_digits)
    selected = _selected_names(files[0], available, columns)
    partition = _ReadPartition(
        names=tuple(selected), whole=columns is None, n_digits=n_digits,
        runs=pandas.CategoricalDtype(list(dict.fromkeys(files))), first=files[0])
    # The workers need not share the client's working directory; they read each file by its
    # absolute path, and name it as it was given.
    locations = [os.path.abspath(path) for path in files]
    # No column holds text for Dask to convert to Arrow strings (the paths are categories), so
    # every partition is spared a task that would change nothing.
    with dask.config.set({"dataframe.convert-string": False}):
        return _from_map(partition, files, locations, meta=partition.empty_frame(),
                         label="read-runs", enforce_metadata=False)


def _file_list(paths: Union[PathArgument, Iterable[PathArgument]]) -> list[str]:
    if isinstance(paths, (str, os.PathLike)):
        pattern = _path_text(paths)
        files = sorted(glob.glob(pattern, recursive=True))
        if not files:
            raise FileNotFoundError(f"no file matches {pattern!r}")
        return files
    files = [_path_text(path) for path in paths]
    if not files:
        raise ValueError("read_runs needs at least one path")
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

    def __call__(self, path: str, location: str) -> pandas.DataFrame:
        try:
            run = read(location, self.n_digits)
        except PlotFileError as error:
            raise PlotFileError(path, error.reason, error.line, error.step,
                                error.parameter) from None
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


def _listed(names: list[str]) -> str:
    shown = ", ".join(repr(name) for name in names[:_NAMES_SHOWN])
    rest = len(names) - _NAMES_SHOWN
    return f"{shown} and {rest} more" if rest > 0 else shown
