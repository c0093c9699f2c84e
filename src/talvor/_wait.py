"""Waiting for an input's first data where a signal can always break the wait.

A FIFO opened for reading waits in open(2) for a writer, and a pipe's read waits for data; a
signal that lands just before either call begins is caught, but its Python handler runs only once
the call returns, which may be never. So talvor opens its inputs without waiting and waits here
instead, in poll(2), together with the descriptor that signal.set_wakeup_fd writes to when a
signal comes, so that the handler runs at once whenever the signal lands."""

from __future__ import annotations

import os
import select
import signal
import stat
import threading
from contextlib import contextmanager
from typing import Iterator, Optional

# How often the wait looks for signals where it cannot be woken by them (another wakeup
# descriptor is in use).
_SIGNAL_CHECK_MS = 100


def wait_for_data(fd: int) -> None:
    """Returns once a read of fd would not wait: at once for a regular file; for a FIFO, pipe,
    socket or terminal once it has data, or its writer has come and gone. A signal handler that
    raises ends the wait with its exception."""
    if not _may_wait(os.fstat(fd).st_mode):
        return
    with _signal_wakeup() as wakeup:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        timeout: Optional[int] = None
        if wakeup is not None:
            poller.register(wakeup, select.POLLIN)
        elif threading.current_thread() is threading.main_thread():
            timeout = _SIGNAL_CHECK_MS
        while True:
            # A handler that raises does so here, as the poll returns.
            ready = dict(poller.poll(timeout))
            if fd in ready:
                return
            if wakeup is not None and wakeup in ready:
                _drain(wakeup)


def _may_wait(mode: int) -> bool:
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or stat.S_ISCHR(mode)


@contextmanager
def _signal_wakeup() -> Iterator[Optional[int]]:
    """A descriptor that turns readable when a signal comes, for as long as the block lasts;
    None outside the main thread (where no handler runs) or where another wakeup descriptor is
    set (an event loop's)."""
    if threading.current_thread() is not threading.main_thread():
        yield None
        return
    reading, writing = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        previous = signal.set_wakeup_fd(writing, warn_on_full_buffer=False)
        if previous != -1:
            # Another's, an event loop's: it stays theirs.
            signal.set_wakeup_fd(previous, warn_on_full_buffer=False)
            yield None
            return
        try:
            yield reading
        finally:
            signal.set_wakeup_fd(-1)
    finally:
        os.close(reading)
        os.close(writing)


def _drain(reading: int) -> None:
    try:
        while os.read(reading, 512):
            pass
    except BlockingIOError:
        pass
