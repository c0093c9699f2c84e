"""A plot file followed as it grows: the run of its complete steps whenever they grow, read from
where the last complete block ended, with the head known, so that nothing is read twice."""

from __future__ import annotations

import os
import stat
import time
from typing import Iterator, Optional, Sequence

from talvor import _loader, _reader
from talvor._inputs import compression_of
from talvor._names import unique_names
from talvor._selection import AnyTable
from talvor.errors import PlotFileError
from talvor.run import PathArgument, Run, _partial_run, _text_path, read

# The bytes of the file kept to tell that it is still the file read: its start (the head) and the
# bytes before the end of its last complete block.
_KEPT_TAIL = 64
_KEPT_START = 4096
# The appended steps are read in place into chunks (talvor._reader.chunk), each new one twice the
# size of the last within these bounds, or as large as the bytes due need: large storage is mapped
# in huge pages, so that filling it costs a page fault per 2 MB rather than per 4 kB, and a chunk
# holds the steps of many reads.
_LEAST_CHUNK_BYTES = 4 << 20
_MOST_CHUNK_BYTES = 64 << 20
# A data line holds this many fields.
_FIELDS_PER_LINE = 10


class _Shape:
    """The shape of a followed run's table, which it joins only when its values are asked for."""

    def __init__(self, steps: int, parameters: int) -> None:
        self.steps = steps
        self.parameters = parameters


class _FollowedRun(Run):
    """A run over the first `count` chunks of a follower's list, which only ever grows: the run
    stays as it was when later steps arrive, and its values are joined into one table at their
    first use."""

    def __init__(self, path: str, head: _Head, chunks: list[_loader.Table], count: int,
                 steps: int) -> None:
        self._chunks = chunks
        self._count = count
        self._joined: Optional[_loader.Table] = None
        super().__init__(path, head.title, head.names, head.n_digits,
                         _Shape(steps, len(head.names)))  # type: ignore[arg-type]
        self._steps = steps
        self._head = head

    @property
    def unique_names(self) -> list[str]:
        return self._head.unique_names()

    def _unique_positions(self) -> dict[str, int]:
        return self._head.unique_positions()

    @property
    def _table(self) -> _loader.Table:
        if self._joined is None:
            self._joined = _reader.join(self._chunks, self._count, len(self.names))
        return self._joined

    @_table.setter
    def _table(self, shape: object) -> None:
        pass  # the shape given to Run, whose steps the run keeps itself

    @property
    def steps(self) -> int:
        return self._steps


class _Head:
    """The head of the file followed, shared by all the runs of its steps, which so share what
    is made of its names once rather than once a run."""

    def __init__(self, title: str, names: list[str], n_digits: int, start: bytes) -> None:
        self.title = title
        self.names = names
        self.n_digits = n_digits
        self.start = start  # the file's first bytes, up to the end of its first complete block
        self._unique: Optional[list[str]] = None
        self._positions: Optional[dict[str, int]] = None

    def unique_names(self) -> list[str]:
        if self._unique is None:
            self._unique = unique_names(self.names)
        return self._unique

    def unique_positions(self) -> dict[str, int]:
        if self._positions is None:
            self._positions = {name: j for j, name in enumerate(self.unique_names())}
        return self._positions


class Follower:
    """Follows the plot file at `path`. `poll()` never blocks: it gives the run of all complete
    steps when they have grown since the last poll, else None. A file that does not exist yet,
    or has no complete block yet, is waited for.

    A file that shrinks, is replaced (another inode), whose head changes or whose last complete
    block no longer holds the same bytes starts over: the next run begins from the new file's
    first step, with `run.restarted` True.

    Raises PlotFileError (located) when the complete part of the file is broken."""

    def __init__(self, path: PathArgument, n_digits: Optional[int] = None, *,
                 interval: float = 1.0, idle_timeout: Optional[float] = None) -> None:
        self.path = _text_path(path)
        self.n_digits = n_digits
        self.interval = interval
        self.idle_timeout = idle_timeout
        self._last_growth = time.monotonic()
        self._restarted = False
        self._start_over()

    def _start_over(self) -> None:
        self._identity: Optional[tuple[int, int]] = None
        self._size = -1
        self._head: Optional[_Head] = None
        self._offset = 0
        self._tail = b""
        self._steps = 0
        # A new list on every start, so that runs already given keep theirs.
        self._chunks: list[_loader.Table] = []
        # Where the steps read on go, in place; a new one when it is full.
        self._room: Optional[_loader.Table] = None
        self._room_bytes = 0

    @property
    def idle(self) -> bool:
        """Whether `idle_timeout` seconds have passed without growth (never when None)."""
        if self.idle_timeout is None:
            return False
        return time.monotonic() - self._last_growth >= self.idle_timeout

    def read(self, threads: Optional[int] = None) -> Run:
        """The run of the file's complete steps as they are now, read as talvor.read reads it:
        a file whose steps are all complete on up to `threads` threads (default: as many as its
        size makes worth it), else its complete steps (partial=True). Raises PlotFileError as
        that read does.

        Where nothing was polled yet, the file is a plain one whose last complete step ends with
        its line end, and it kept its identity and size throughout the read, the follower goes on
        from there: the next poll reads only what was appended, or for a file that ended inside
        a block, that block on."""
        before = _status(self.path)
        end: Optional[int] = None
        try:
            run = read(self.path, self.n_digits, threads=threads)
        except PlotFileError:
            run, end = _partial_run(self.path, self.path, self.n_digits, None)
            if run.complete:
                return run  # finished since: its last block's end is not the reading's
        if before is not None and self._identity is None and run.steps > 0:
            self._go_on_from(run, before, end)
        return run

    def _go_on_from(self, run: Run, before: os.stat_result, end: Optional[int]) -> None:
        """Goes on from the run's reading, which ended at `end` (None: at the file's end)."""
        try:
            opened = _reader.open_file(self.path)
        except _reader.ReadError:
            return
        with opened:
            fd = opened.fileno()
            status = os.fstat(fd)
            identity = (status.st_dev, status.st_ino)
            size = status.st_size
            if (identity != (before.st_dev, before.st_ino) or size != before.st_size
                    or not stat.S_ISREG(status.st_mode)):
                return
            start = os.pread(fd, min(size, _KEPT_START), 0)
            end = size if end is None else end
            # Only then is the end of the last complete block where a poll would have found it:
            # a whole read takes a last line without its line end too.
            if compression_of(start) is not None or os.pread(fd, 1, end - 1) != b"\n":
                return
            self._head = _Head(run.title, run.names, run.n_digits, start)
            self._took(fd, run._table, end)
            self._identity, self._size = identity, size

    def poll(self) -> Optional[Run]:
        try:
            status = os.stat(self.path)
        except FileNotFoundError:
            if self._identity is not None:
                self._restart()
            return None
        identity = (status.st_dev, status.st_ino)
        if self._identity is not None and (identity != self._identity
                                           or status.st_size < self._size):
            self._restart()
        if identity == self._identity and status.st_size == self._size:
            return None
        return self._read(identity, status.st_size)

    def _restart(self) -> None:
        self._restarted = self._restarted or self._steps > 0
        self._start_over()

    def _read(self, identity: tuple[int, int], size: int) -> Optional[Run]:
        try:
            opened = _reader.open_file(self.path)
        except _reader.ReadError:
            return None  # gone between the look and the opening: the next poll tells
        with opened:
            fd = opened.fileno()
            if self._head is not None and not self._same_file(fd):
                self._restart()
            grown = self._read_on(fd, size) if self._head is not None else self._read_head(fd)
        # Only once read: a poll interrupted (by Ctrl-C, say) leaves the follower as it was.
        self._identity, self._size = identity, size
        if not grown:
            return None
        self._last_growth = time.monotonic()
        assert self._head is not None
        run = _FollowedRun(self.path, self._head, self._chunks, len(self._chunks), self._steps)
        run.restarted, self._restarted = self._restarted, False
        return run

    def _same_file(self, fd: int) -> bool:
        assert self._head is not None
        start = self._head.start
        if os.pread(fd, len(start), 0) != start:
            return False
        tail_start = self._offset - len(self._tail)
        return os.pread(fd, len(self._tail), tail_start) == self._tail

    def _read_head(self, fd: int) -> bool:
        try:
            title, names, width, table, _, complete = _reader.read(
                fd, self.n_digits, growing=True)
        except (_reader.ReadError, _reader.UnclearWidth) as error:
            failure = _loader.located_error(self.path, error)
        else:
            # The width is taken only from a complete first block.
            if table is None or (table.steps == 0 and self.n_digits is None and names):
                return False
            self._head = _Head(title, names, width, os.pread(fd, min(complete, _KEPT_START), 0))
            return self._took(fd, table, complete)
        raise failure

    def _read_on(self, fd: int, size: int) -> bool:
        """Reads the steps appended since the last complete block into the chunk in use, and on
        into new ones while a chunk fills before the file ends."""
        assert self._head is not None
        head = self._head
        grown = False
        while True:
            chunk = self._chunk_with_room(size)
            try:
                _, _, _, table, _, complete = _reader.read(
                    fd, head.n_digits, growing=True,
                    resume=(self._offset, len(head.names), self._steps), into=chunk)
            except (_reader.ReadError, _reader.UnclearWidth) as error:
                failure = _loader.located_error(self.path, error, head.names)
            else:
                assert table is not None
                grown = self._took(fd, table, complete) or grown
                if chunk is None or chunk.room:
                    return grown
                continue
            raise failure

    def _chunk_with_room(self, size: int) -> Optional[_loader.Table]:
        """The chunk that the next steps go to: the one in use while it has room, else a new one,
        twice as large as the last and large enough for the bytes due (every step takes at least
        its fields and its line ends in the file). None for a file without parameters, whose
        steps hold no values."""
        assert self._head is not None
        parameters = len(self._head.names)
        if parameters == 0:
            return None
        if self._room is not None and self._room.room:
            return self._room
        least_step_bytes = (parameters * self._head.n_digits
                            + -(-parameters // _FIELDS_PER_LINE) + 1)
        due = (max(size - self._offset, 0) // least_step_bytes + 1) * parameters * 4
        self._room_bytes = max(due, min(2 * self._room_bytes, _MOST_CHUNK_BYTES),
                               _LEAST_CHUNK_BYTES)
        self._room = _reader.chunk(parameters, -(-self._room_bytes // (4 * parameters)))
        return self._room

    def _took(self, fd: int, table: _loader.Table, complete: int) -> bool:
        self._offset = complete
        kept = min(_KEPT_TAIL, complete)
        self._tail = os.pread(fd, kept, complete - kept)
        if table.steps == 0:
            return False
        self._chunks.append(table)
        self._steps += table.steps
        return True


def _status(path: str) -> Optional[os.stat_result]:
    try:
        return os.stat(path)
    except OSError:
        return None


def follow(path: PathArgument, n_digits: Optional[int] = None, *, interval: float = 1.0,
           idle_timeout: Optional[float] = None) -> Iterator[Run]:
    """The runs of all complete steps of the plot file at `path`, one whenever they grow, read
    from where the last complete block ended (see Follower). The file is looked at every
    `interval` seconds (polling, which works on network file systems too); the iterator ends
    after `idle_timeout` seconds without growth, counted from the call and from each growth
    (None: never)."""
    follower = Follower(path, n_digits, interval=interval, idle_timeout=idle_timeout)
    while True:
        run = follower.poll()
        if run is not None:
            yield run
            continue
        if follower.idle:
            return
        time.sleep(interval)


def new_chunks(run: Run, since: int) -> tuple[Sequence[AnyTable], int]:
    """The tables of a followed run after its first `since` chunks, and its count of chunks: what
    a consumer that has seen `since` of them has still to look at. A run read whole is one
    chunk."""
    if isinstance(run, _FollowedRun):
        return run._chunks[since:run._count], run._count
    return ([run._table] if since == 0 else []), 1
