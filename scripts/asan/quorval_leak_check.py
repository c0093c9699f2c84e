"""LeakSanitizer's check, run at a quiet point of each interpreter's exit.

Installed into the virtual environment of scripts/test-asan-python.sh (with a .pth file that
imports it), so it runs in pytest and in every Python child the tests start.

LeakSanitizer's own check runs from the C library's exit handlers, after the interpreter has been
finalised, and stops the process's threads with a tracer that now and then dies there ("Tracer
caught signal 11"), most often on a busy machine with threads still ending. So the run turns that
check off (leak_check_at_exit=0) and this module runs it instead, from the interpreter's last
atexit handler: the interpreter has joined every non-daemon thread by then, and the check waits
until each thread the threading module started and that has ended is also gone from the process.
Threads that are still alive (daemon threads, a library's idle pool) are stopped and scanned like
any other; only threads in the middle of ending are kept out of the tracer's way.

A leak found ends the process with status 23, LeakSanitizer's own, after its report. Nothing is
written when there is none, so the tests that compare a child's standard error stay exact.
"""

import atexit
import ctypes
import os
import sys
import threading
import time

LEAKS_FOUND_STATUS = 23
THREAD_GONE_TIMEOUT = 120.0  # a hang guard only: an ended thread leaves within microseconds
THREADS_STILL_ENDING_STATUS = 70

# Native ids of the threads the threading module started, with their start times (a thread id
# can be given again to a later thread).
_started = {}


def _start_time(tid):
    try:
        with open(f"/proc/self/task/{tid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
    except OSError:
        return None
    return fields[19]  # field 22 of stat(5), counted after the command name


def _note_thread(frame, event, arg):
    tid = threading.get_native_id()
    _started[tid] = _start_time(tid)
    sys.setprofile(None)  # one call is all it takes; the rest of the thread runs unprofiled


def _wait_for_ended_threads():
    alive = {thread.native_id for thread in threading.enumerate() if thread.is_alive()}
    deadline = time.monotonic() + THREAD_GONE_TIMEOUT
    for tid, started in list(_started.items()):
        if tid in alive:
            continue
        while started is not None and _start_time(tid) == started:
            if time.monotonic() > deadline:
                os.write(2, f"\nleak check: thread {tid} ended but never left the process\n".encode())
                os._exit(THREADS_STILL_ENDING_STATUS)
            time.sleep(0.001)


def _check_leaks():
    _wait_for_ended_threads()
    check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    if check() != 0:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (AttributeError, OSError, ValueError):
                pass
        os._exit(LEAKS_FOUND_STATUS)


def _install():
    try:
        ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        return  # not under the sanitizer runtime: nothing to check
    threading.setprofile(_note_thread)
    atexit.register(_check_leaks)  # registered first, so it runs last


_install()
