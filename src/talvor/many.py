"""Many plot files read at once on a pool of threads. The native reader lets go of the
interpreter lock while it reads, so the threads read side by side in one process."""

from __future__ import annotations

import os
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Iterable, Literal, Optional, Sequence, Union, overload

from talvor.errors import PlotFileError
from talvor.run import PathArgument, Run, read


@overload
def read_many(paths: Iterable[PathArgument], n_digits: Optional[int] = ...,
              threads: Optional[int] = ..., on_error: Literal["raise"] = ...) -> list[Run]: ...


@overload
def read_many(paths: Iterable[PathArgument], n_digits: Optional[int] = ...,
              threads: Optional[int] = ..., *,
              on_error: Literal["skip"]) -> tuple[list[Run], list[PlotFileError]]: ...


def read_many(paths: Iterable[PathArgument], n_digits: Optional[int] = None,
              threads: Optional[int] = None, on_error: str = "raise",
              ) -> Union[list[Run], tuple[list[Run], list[PlotFileError]]]:
    """Reads each file as talvor.read does, `threads` at a time (default: one per available
    core, at most one per file).

    With on_error="raise" it returns the runs in the order of `paths`, or raises the
    PlotFileError of the first file in that order that cannot be read; files not yet begun are
    then not read. With on_error="skip" it reads every file and returns a pair (runs, failures):
    the runs of the files that could be read and the PlotFileError of each that could not, both
    in the order of `paths`. Errors that are no fault of a file (a TypeError for a path that is
    not one, MemoryError) are raised either way."""
    if on_error not in ("raise", "skip"):
        raise ValueError(f'on_error must be "raise" or "skip", not {on_error!r}')
    path_list = list(paths)
    if threads is None:
        threads = _available_cores()
    elif threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    if not path_list:
        return [] if on_error == "raise" else ([], [])
    with ThreadPoolExecutor(min(threads, len(path_list)), thread_name_prefix="talvor-read") as pool:
        # Each file on one thread: the pool's threads are the cores already.
        futures = [pool.submit(read, path, n_digits, threads=1) for path in path_list]
        try:
            if on_error == "raise":
                return [future.result() for future in futures]
            return _runs_and_failures(futures)
        finally:
            for future in futures:
                future.cancel()


def _runs_and_failures(futures: Sequence[Future[Run]]) -> tuple[list[Run], list[PlotFileError]]:
    runs: list[Run] = []
    failures: list[PlotFileError] = []
    for future in futures:
        try:
            runs.append(future.result())
        except PlotFileError as failure:
            failures.append(failure)
    return runs, failures


def _available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
