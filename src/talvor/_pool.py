"""Work done item by item in worker processes of this machine, the results in the order of the
items, and the way the workers are stopped: on an interrupt, whatever a worker is doing, it
removes what it was writing and ends."""

from __future__ import annotations

import multiprocessing
import multiprocessing.connection
import signal
from typing import Any, Callable, Generic, Iterator, Optional, Sequence, TypeVar

Item = TypeVar("Item")
Result = TypeVar("Result")
# How long a cancelled worker is given before it is sent SIGTERM again.
_RESEND_SECONDS = 0.5


def in_processes(work: Callable[[Item], Result], items: Sequence[Item], jobs: int,
                 lost: Callable[[Item], Result]) -> Iterator[Result]:
    """work(item) for each item, each done by one of `jobs` worker processes, the results given
    in the order of `items` as they come. A worker that dies loses the item it was doing and no
    other: lost(item) stands for its result, and a new worker takes its place for the items
    still to come. An exception that `work` raises is raised here. The items (never None,
    which tells a worker to end) are sent pickled, and so is `work` where workers are not
    forked."""
    tasks = iter(enumerate(items))
    finished: dict[int, Result] = {}
    busy: list[_Worker[Item, Result]] = []
    started: list[_Worker[Item, Result]] = []
    try:
        for _ in range(min(jobs, len(items))):
            _give_next_task(_Worker(work, lost, started), tasks, busy)
        for index in range(len(items)):
            while index not in finished:
                _collect_one(busy, finished, tasks, work, lost, started)
            yield finished.pop(index)
    finally:
        # A worker busy here was interrupted and removes the file it was writing. Every worker
        # started is stopped, not only those in `busy`: an interruption can come while one is
        # between its answer and its next item, in no list but this one.
        for worker in started:
            worker.cancel()


class _Worker(Generic[Item, Result]):
    """A process that does the items it is sent, one at a time, until it is sent None."""

    def __init__(self, work: Callable[[Item], Result], lost: Callable[[Item], Result],
                 started: list[_Worker[Item, Result]]) -> None:
        self.connection, their_end = multiprocessing.Pipe()
        self.process = multiprocessing.Process(target=_serve, args=(their_end, work),
                                               daemon=True)
        self.process.start()
        started.append(self)
        their_end.close()
        self.lost = lost
        self.task: Optional[tuple[int, Item]] = None

    def give(self, task: tuple[int, Item]) -> None:
        self.task = task
        self.connection.send(task[1])

    def result(self) -> Result:
        """The result of its task, or the loss of it when the process has died."""
        assert self.task is not None
        try:
            answer = self.connection.recv()
        except (EOFError, OSError):
            self.process.join()
            return self.lost(self.task[1])
        if isinstance(answer, BaseException):
            raise answer
        result: Result = answer
        return result

    def cancel(self) -> None:
        # A SIGTERM that lands just before the worker blocks in a system call (the opening of a
        # FIFO that no one writes, say) is handled only once that call returns, which may be
        # never. Sent again, it breaks the call off and the pending one is handled. The worker's
        # handler runs once and then ignores SIGTERM, so no resend cuts its removal short.
        while True:
            self.process.terminate()
            self.process.join(_RESEND_SECONDS)
            if self.process.exitcode is not None or _has_ended(self.process):
                break
        self.connection.close()

    def stop(self) -> None:
        try:
            self.connection.send(None)
        except OSError:
            pass  # already gone
        self.process.join()
        self.connection.close()


def _has_ended(process: multiprocessing.process.BaseProcess) -> bool:
    # An interrupt that comes between the waitpid that reaps a worker and multiprocessing's record
    # of it (in a join or is_alive) leaves an ended process with no exit code, which can never be
    # had again. Its sentinel, which the process holds open until it ends, still says so.
    return bool(multiprocessing.connection.wait([process.sentinel], 0))


def _give_next_task(worker: _Worker[Item, Result], tasks: Iterator[tuple[int, Item]],
                    busy: list[_Worker[Item, Result]]) -> None:
    task = next(tasks, None)
    if task is None:
        worker.stop()
    else:
        worker.give(task)
        busy.append(worker)


def _collect_one(busy: list[_Worker[Item, Result]], finished: dict[int, Result],
                 tasks: Iterator[tuple[int, Item]], work: Callable[[Item], Result],
                 lost: Callable[[Item], Result], started: list[_Worker[Item, Result]]) -> None:
    ready = multiprocessing.connection.wait([worker.connection for worker in busy])
    for worker in [w for w in busy if w.connection in ready]:
        busy.remove(worker)
        assert worker.task is not None
        finished[worker.task[0]] = worker.result()
        if not worker.process.is_alive():
            worker.connection.close()
            started.remove(worker)
            worker = _Worker(work, lost, started)
        _give_next_task(worker, tasks, busy)


def _serve(connection: multiprocessing.connection.Connection,
           work: Callable[[Any], Any]) -> None:
    _leave_interrupts_to_parent()
    parent = multiprocessing.parent_process()
    try:
        while True:
            item = _next_item(connection, parent)
            if item is None:
                return
            try:
                answer: object = work(item)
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


def _next_item(connection: multiprocessing.connection.Connection,
               parent: Optional[multiprocessing.process.BaseProcess]) -> Any:
    """The next item to do, or None when there is none: the parent said so, or has gone."""
    # A forked worker holds copies of the parent's ends of the pipes made before it, its own
    # among them, so the parent's death need not end the pipe. It ends the parent's sentinel,
    # which only the workers started later hold as well, and each of them ends on its own first.
    watched: list[Any] = [connection] if parent is None else [connection, parent.sentinel]
    if connection not in multiprocessing.connection.wait(watched):
        return None
    try:
        return connection.recv()
    except (EOFError, ConnectionError):
        return None


def _leave_interrupts_to_parent() -> None:
    # Ctrl-C reaches the whole process group; the parent alone decides what stops, and stops a
    # worker with SIGTERM, which removes the file it was writing on the way out.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _exit_on_termination)


def _exit_on_termination(signum: int, frame: Any) -> None:
    # Once: a second SIGTERM must not cut short the removal of the file being written.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise SystemExit(128 + signum)
