"""Signals that reach a read which waits for a FIFO's or a pipe's data.

A FIFO opened for reading waits in open(2) for a writer, and a pipe's read waits for data; a
signal that lands just before either call begins is caught, but its Python handler would run only
once the call returns, which may be never. So talvor opens its inputs without waiting, and
waits for such an input's data in poll(2) beside the descriptor that signal.set_wakeup_fd writes
to whenever a signal comes (the native reader for a descriptor it reads itself, talvor._inputs
for one it reads as a stream): the handler then runs at once, however the signal lands, and its
exception (KeyboardInterrupt, say) ends the read."""

from __future__ import annotations

import os
import signal
import stat
import threading
from contextlib import contextmanager
from typing import Iterator


@contextmanager
def signal_wakeup(fd: int) -> Iterator[int]:
    """The reading end of a wakeup descriptor for the native read of fd, for as long as the
    block lasts; -1 where none is needed or can be had: a regular file or a directory (which
    never wait), outside the main thread (where no handler runs), or where another wakeup
    descriptor is in use (an event loop's), which stays as it is; an interrupted read still
    answers signals then."""
    if (not _may_wait(os.fstat(fd).st_mode)
            or threading.current_thread() is not threading.main_thread()):
        yield -1
        return
    reading, writing = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        previous = signal.set_wakeup_fd(writing, warn_on_full_buffer=False)
        if previous != -1:
            signal.set_wakeup_fd(previous, warn_on_full_buffer=False)
            yield -1
            return
        try:
            yield reading
        finally:
            signal.set_wakeup_fd(-1)
    finally:
        os.close(reading)
        os.close(writing)


def _may_wait(mode: int) -> bool:
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or stat.S_ISCHR(mode)
