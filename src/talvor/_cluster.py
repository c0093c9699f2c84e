"""Work done on the workers of a running Dask cluster, reached at its scheduler's address, in
tasks of several items each, the results in the order of the items; and how many items make a
task."""

from __future__ import annotations

import math
from typing import Any, Callable, Iterator, Optional, Sequence, TypeVar

from talvor._extras import missing_tool

Item = TypeVar("Item")
Result = TypeVar("Result")
# About this many tasks for each worker thread: enough for the threads that finish early to take
# on the work of those that do not, few enough that a task's own cost (the scheduler's round
# trip, sending the function and the results) stays small beside its items'. 400 files of 5 MB
# reduced on 8 workers, rounds side by side: 4 tasks a thread 0.57 s, 2 tasks 0.51 s, 1 task
# 0.49 s (with no thread left to take on a slow one's work).
TASKS_PER_THREAD = 2


def items_per_task(items: int, threads: int) -> int:
    """How many items make a task, for `items` shared out among `threads` worker threads: at
    least one, and about TASKS_PER_THREAD tasks for each thread."""
    return max(1, math.ceil(items / (TASKS_PER_THREAD * max(1, threads))))


def threads_of(client: Any) -> int:
    """The number of worker threads of the client's cluster now; 0 while it has no worker."""
    return sum(client.nthreads().values())


def connect(scheduler: str) -> Any:
    """A distributed.Client of the cluster whose scheduler is at the address `scheduler`.

    Raises ConnectionError, at once, when the scheduler cannot be reached."""
    try:
        import distributed
        from distributed.comm.addressing import resolve_address
    except ImportError as error:
        raise missing_tool("distributed") from error
    client: Callable[..., Any] = distributed.Client
    try:
        # A Client that fails on a malformed address hangs the interpreter's exit; an address
        # that resolves fails, if at all, by a plain timeout.
        resolve_address(scheduler)
        return client(scheduler, set_as_default=False)
    except (OSError, ValueError) as error:
        raise ConnectionError(f"cannot reach the Dask scheduler at {scheduler}: {error}") \
            from error


def on_cluster(client: Any, work: Callable[[Item], Result], items: Sequence[Item],
               lost: Callable[[Item], Result],
               per_task: Optional[int] = None) -> Iterator[Result]:
    """work(item) for each item, done by the workers of the client's cluster in tasks of
    `per_task` items (by default items_per_task for the cluster's threads), all sent at once;
    the results given in the order of `items` as they come.

    A task whose worker died, and which Dask gave up running again, is sent again item by item,
    so that only the item a dying worker was on is lost: lost(item) stands for its result. The
    client is closed once the results are all given or no longer wanted."""
    item_list = list(items)
    if per_task is None:
        per_task = items_per_task(len(item_list), threads_of(client))
    return _results_in_order(client, work, item_list, per_task, lost)


def results_of_calls(client: Any, function: Callable[..., Result],
                     calls: Sequence[tuple[Any, ...]], key: str) -> list[Result]:
    """function(*call) for each call, a task each on the client's cluster (keyed `key`-0,
    `key`-1, ...), all sent at once; the results in the order of the calls. An exception that a
    task raises is raised here, and the tasks not yet done are then cancelled.

    Each result is fetched as soon as its task is done, while the others still run: fetched all
    at once at the end, as dask.compute fetches them, they would take their round trips through
    the scheduler after the last task, which for a call of a few tenths of a second is a tenth
    of its time."""
    import distributed

    as_completed: Callable[..., Any] = distributed.as_completed
    # All the tasks in one message to the scheduler: a submit each would go out in batches,
    # the client sending one every 10 ms.
    keys = [f"{key}-{index}" for index in range(len(calls))]
    futures = client.map(function, *zip(*calls), key=keys)
    position = {future.key: index for index, future in enumerate(futures)}
    results: dict[int, Result] = {}
    try:
        for future, result in as_completed(futures, with_results=True):
            results[position[future.key]] = result
    except BaseException:
        client.cancel(futures)
        raise
    return [results[index] for index in range(len(futures))]


def do_each(work: Callable[[Item], Result], items: Sequence[Item]) -> list[Result]:
    """One task: work(item) for each item, on a worker."""
    return [work(item) for item in items]


def _results_in_order(client: Any, work: Callable[[Item], Result], items: list[Item],
                      per_task: int, lost: Callable[[Item], Result]) -> Iterator[Result]:
    import distributed
    from distributed import KilledWorker

    as_completed: Callable[..., Any] = distributed.as_completed

    # Each task by the position of its first item and its number of items.
    tasks: dict[Any, tuple[int, int]] = {}

    def send(start: int, count: int) -> Any:
        future = client.submit(do_each, work, items[start:start + count], pure=False)
        tasks[future] = (start, count)
        return future

    finished: dict[int, Result] = {}
    given = 0
    try:
        pending = as_completed([send(start, min(per_task, len(items) - start))
                                for start in range(0, len(items), per_task)],
                               loop=client.loop)
        for future in pending:
            start, count = tasks.pop(future)
            try:
                results: list[Result] = future.result()
            except KilledWorker:
                if count > 1:
                    for index in range(start, start + count):
                        pending.add(send(index, 1))
                    continue
                results = [lost(items[start])]
            finished.update(zip(range(start, start + count), results))
            while given in finished:
                yield finished.pop(given)
                given += 1
    finally:
        # On an interrupt the files being written are finished, the others never started.
        client.cancel(list(tasks))
        client.close()
