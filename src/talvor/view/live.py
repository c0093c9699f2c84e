"""The runs that every page of a viewer shows, each file followed as it grows (talvor.Follower):
a poll reads only the steps appended since the last, and a file truncated or replaced starts
over. The pages share the followers, so that each file is read once however many are open.

The files are first read whole (talvor.read; a file that ends inside a block, its complete
steps), as quickly as they can be and without the interpreter lock, for the first page, and
their followers go on from there (Follower.read). A follower that could not, and so reads the
file from its start at its first poll, gives a first run that holds what was read already: that
one is not drawn again.

The polls run on a thread of their own, so that a page stays responsive while a large growth is
read (the native reader lets go of the interpreter lock); what they read is taken on the
server's loop, where the pages are drawn, and each page is then told."""

from __future__ import annotations

import asyncio
from concurrent.futures import Future, ThreadPoolExecutor
from typing import TYPE_CHECKING, Callable, Optional, Sequence, Union

from talvor._styles import short_names
from talvor.errors import PlotFileError
from talvor.follow import Follower
from talvor.many import _available_cores
from talvor.run import Run

if TYPE_CHECKING:
    from talvor.view.runs import Shown

# How often the files are looked at, in seconds.
FOLLOW_SECONDS = 1.0

# What one poll found of one file: its next reading, the reason it cannot be read on, or None
# for no change.
Outcome = Union["Shown", str, None]


class Catalog:
    """The files named on the command line, their latest readings (`runs`, in the order given)
    and, for a file that cannot be read on from where it was, the reason (`problems`, by the
    file's position); such a file keeps its last reading."""

    def __init__(self, paths: Sequence[str], n_digits: Optional[int]) -> None:
        self.paths = list(paths)
        # How often `follow` is to be called, in seconds.
        self.interval = FOLLOW_SECONDS
        self.runs: list[Shown] = []
        self.problems: dict[int, str] = {}
        self._followers = [Follower(path, n_digits) for path in paths]
        self._pool = ThreadPoolExecutor(_threads(len(self.paths)),
                                        thread_name_prefix="talvor-view-follow")
        self._polling: Optional[Future[list[Outcome]]] = None
        # The files whose followers have not yet given a run.
        self._unfollowed = set(range(len(self.paths)))
        self._pages: dict[int, Callable[[], None]] = {}

    def read(self) -> None:
        """Reads every file's complete steps as they are now, side by side; raises the
        PlotFileError of the first file, in the order given, that cannot be read."""
        # A whole read lets go of the interpreter lock throughout, and Bokeh is being imported
        # meanwhile. Each follower goes on from its reading where it can (Follower.read). One
        # file may take the cores; several take one each, as read_many reads them.
        threads = None if len(self._followers) == 1 else 1
        runs = list(self._pool.map(lambda follower: follower.read(threads), self._followers))
        # Only now, so that the files are read from the start: numpy takes a while to import.
        from talvor.view.runs import Shown

        names = short_names(self.paths)
        self.runs = [Shown(path, name, run) for path, name, run in zip(self.paths, names, runs)]

    # --- following, on the server's loop ------------------------------------------------------

    def listen(self, key: int, told: Callable[[], None]) -> None:
        """Has `told` called (on the loop) whenever the runs or their problems change, until
        `forget(key)`."""
        self._pages[key] = told

    def forget(self, key: int) -> None:
        self._pages.pop(key, None)

    def follow(self) -> None:
        """Polls the files on the catalog's thread, unless a poll is still going, and takes
        what it found on the running loop, from which this is called."""
        if self._polling is not None:
            return
        loop = asyncio.get_running_loop()
        self._polling = polling = self._pool.submit(self.poll)

        def done(future: Future[list[Outcome]]) -> None:
            try:
                loop.call_soon_threadsafe(self._took, future)
            except RuntimeError:
                pass  # the loop is closed: the server has ended

        polling.add_done_callback(done)

    def _took(self, polled: Future[list[Outcome]]) -> None:
        self._polling = None
        if self.take(polled.result()):
            for told in list(self._pages.values()):
                told()

    def poll(self) -> list[Outcome]:
        """What each file holds since it was last read: its next reading (the columns made of
        the last one are made of it too), the reason it cannot be read on, or None."""
        outcomes: list[Outcome] = []
        for index, follower in enumerate(self._followers):
            try:
                run = follower.poll()
            except PlotFileError as error:
                outcomes.append(" ".join(error.reason.splitlines()))
                continue
            except OSError as error:  # such as a file no longer readable by this user
                outcomes.append(error.strerror or str(error))
                continue
            outcomes.append(None if run is None else self._next_reading(index, run))
        return outcomes

    def _next_reading(self, index: int, run: Run) -> Optional[Shown]:
        shown = self.runs[index]
        if index in self._unfollowed:
            self._unfollowed.discard(index)
            if run.steps == shown.steps and run.unique_names == shown.run.unique_names:
                return None  # what the first reading holds
        return shown.followed_by(run)

    def take(self, outcomes: Sequence[Outcome]) -> bool:
        """Puts in place what a poll found; whether anything changed."""
        changed = False
        for index, outcome in enumerate(outcomes):
            if isinstance(outcome, str):
                changed = changed or self.problems.get(index) != outcome
                self.problems[index] = outcome
                continue
            changed = self.problems.pop(index, None) is not None or changed
            if outcome is not None:
                self.runs[index] = outcome
                changed = True
        return changed


def _threads(files: int) -> int:
    return max(1, min(files, _available_cores()))
