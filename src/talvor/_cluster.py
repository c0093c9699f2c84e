"""Work done item by item on the workers of a running Dask cluster, reached at its scheduler's
address, the results in the order of the items."""

from __future__ import annotations

from typing import Any, Callable, Iterator, Sequence, TypeVar

from talvor._extras import missing_tool

Item = TypeVar("Item")
Result = TypeVar("Result")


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
               lost: Callable[[Item], Result]) -> Iterator[Result]:
    """work(item) for each item, each done by a worker of the client's cluster, sent at once;
    the results given in the order of `items` as they come. An item whose worker died is
    lost(item). The client is closed once the results are all given or no longer wanted."""
    futures = client.map(work, list(items), pure=False)
    return _results_in_order(client, items, futures, lost)


def _results_in_order(client: Any, items: Sequence[Item], futures: list[Any],
                      lost: Callable[[Item], Result]) -> Iterator[Result]:
    from distributed import KilledWorker

    try:
        for item, future in zip(items, futures):
            try:
                result: Result = future.result()
            except KilledWorker:
                yield lost(item)
                continue
            yield result
    finally:
        # On an interrupt the files being written are finished, the others never started.
        client.cancel(futures)
        client.close()
