"""Reading under hostile conditions, each in a fresh interpreter: memory running out, a FIFO fed a
byte at a time, signals arriving in the middle of reads, thousands of calls in a row, and many
threads at once. Nothing may crash, hang, leak, or come back different from a quiet reading of
the same file."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import CHILD_TIMEOUT, DEMO_LINES, UNDER_ASAN, clean_environment

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "examples", "sample.plt")

# The memory limit and the out-of-memory ending belong to the module's own allocation functions,
# which a build under AddressSanitizer leaves out (its own allocator reports instead): UNDER_ASAN.


def spawn(code, *args, **options):
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=clean_environment(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        **options,
    )


def finish(process, timeout=CHILD_TIMEOUT):
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError(f"timed out; stderr so far:\n{err.decode(errors='replace')}")
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


# ------------------------------------------------------------------------------------------------
# Memory exhausted


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer replaces the module's allocation functions")
def test_one_huge_line_under_a_memory_limit_ends_with_the_allocation_message(tmp_path):
    # 600 MB of NUL bytes and no LF: one line, valid UTF-8, that the line buffer must hold whole.
    # The file is sparse, so it costs no disk.
    huge = tmp_path / "huge.plt"
    with open(huge, "wb") as plot:
        plot.truncate(600 * 1024 * 1024)
    child = spawn(
        """
        import resource, sys
        import quorval
        with open("/proc/self/status") as status:
            mapped = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
        limit = mapped + 400 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            quorval.native_read_talvor(sys.argv[1], 12)
        finally:
            print("RETURNED OR RAISED")
        """,
        str(huge),
    )
    returncode, out, err = finish(child)
    assert returncode == -signal.SIGABRT, (returncode, err)
    assert out == ""
    match = re.fullmatch(r"memory allocation of (\d+) bytes failed\nnote: [^\n]*\n", err)
    assert match, err
    # The request that failed is the line buffer's growth, far beyond anything else the call asks.
    assert int(match[1]) >= 64 * 1024 * 1024, err


# ------------------------------------------------------------------------------------------------
# A FIFO fed slowly, with signals


# Opens the FIFO, writes the file one byte at a time with a pause every few bytes, and sends
# SIGUSR1 to the reader between bytes when asked to.
SLOW_WRITER = """
import os, signal, sys, time
fifo, source, reader_pid, every = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = open(source, "rb").read()
fd = os.open(fifo, os.O_WRONLY)  # returns once the reader has opened its end
for i in range(len(data)):
    os.write(fd, data[i:i + 1])
    if i % every == 0:
        time.sleep(0.001)
        if reader_pid:
            os.kill(reader_pid, signal.SIGUSR1)
os.close(fd)
"""

# Reads the FIFO (the handlers are installed first, so that no signal finds the default action)
# and then the regular file, and tells whether both gave the same columns.
FIFO_READER = """
import signal, sys
import quorval
fifo, regular, with_signals = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
caught = []
if with_signals:
    # CPython installs its handlers without SA_RESTART, so a blocked read(2) returns EINTR.
    signal.signal(signal.SIGUSR1, lambda number, frame: caught.append(number))
    signal.signal(signal.SIGALRM, lambda number, frame: caught.append(number))
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
from_fifo = quorval.native_read_talvor(fifo, 12)
signal.setitimer(signal.ITIMER_REAL, 0)
from_file = quorval.native_read_talvor(regular, 12)
print(from_fifo == from_file, len(from_fifo), len(from_fifo[0]))
print(signal.SIGUSR1 in caught, signal.SIGALRM in caught)
"""


@pytest.mark.parametrize("with_signals", [False, True], ids=["short_reads", "short_reads_and_signals"])
def test_fifo_fed_byte_by_byte_gives_the_same_columns(tmp_path, with_signals):
    fifo = str(tmp_path / "plot.fifo")
    os.mkfifo(fifo)
    reader = spawn(FIFO_READER, fifo, SAMPLE, "1" if with_signals else "0")
    writer = spawn(SLOW_WRITER, fifo, SAMPLE, str(reader.pid if with_signals else 0), "8")
    returncode, out, err = finish(reader)
    writer_code, _, writer_err = finish(writer)
    assert writer_code == 0, writer_err
    assert returncode == 0, err
    same, signals_seen = out.splitlines()
    assert same == "True 12 4", out
    if with_signals:
        assert signals_seen == "True True", out
    assert err == ""


# ------------------------------------------------------------------------------------------------
# Many calls in a row

LOOP = """
import gc, os, sys
import quorval
paths = {paths!r}

def call(path, width):
    try:
        return quorval.native_read_talvor(path, width)
    except BaseException as error:
        assert type(error).__name__ == "NativeAbort", error
        return error.args[0]

def round_of_calls():
    for path in paths.values():
        call(path, 12)
    call(paths["demo"], 15)          # the range message
    call(paths["demo"] + "\\0", 12)   # the NUL in a path

quiet = os.open(os.devnull, os.O_WRONLY)
saved_out, saved_err = os.dup(1), os.dup(2)
os.dup2(quiet, 1)
os.dup2(quiet, 2)
for _ in range(200):
    round_of_calls()
gc.collect()
objects, blocks = len(gc.get_objects()), sys.getallocatedblocks()
for _ in range({rounds}):
    round_of_calls()
gc.collect()
os.dup2(saved_out, 1)
os.dup2(saved_err, 2)
print(len(gc.get_objects()) - objects, sys.getallocatedblocks() - blocks)
"""


def test_ten_thousand_calls_leave_no_live_objects_behind(run_python, write_plot, tmp_path):
    paths = {
        "demo": write_plot(DEMO_LINES),
        "sample": SAMPLE,
        "empty": write_plot(b""),
        "bad_count": write_plot(["3 params", "A"]),
        "bad_number": write_plot(["1", "A", "h", "        1.5D+00"]),
        "invalid_utf8": write_plot(b"1\nA\nh\n  1.0\xed\xa0\x80\n"),
        "missing_data": write_plot(DEMO_LINES + [""]),
        "missing": str(tmp_path / "absent.plt"),
    }
    rounds = 1000  # ten calls a round
    result = run_python(LOOP.format(paths=paths, rounds=rounds))
    objects, blocks = map(int, result.stdout.split())
    # A call that kept one object or one block would leave ten thousand of them.
    assert abs(objects) < 200, result.stdout
    assert abs(blocks) < 1000, result.stdout


# ------------------------------------------------------------------------------------------------
# Many threads at once

THREADS = """
import os, sys, threading
import quorval
paths = {paths!r}
sys.setswitchinterval(1e-6)

def outcome(path):
    try:
        return quorval.native_read_talvor(path, 12)
    except BaseException as error:
        assert type(error).__name__ == "NativeAbort", error
        return error.args[0]

expected = {{name: outcome(path) for name, path in paths.items()}}
names = sorted(paths)
barrier = threading.Barrier({threads})
wrong, tids = [], set()

def worker(index):
    tids.add(threading.get_native_id())
    barrier.wait()
    for i in range({calls}):
        name = names[(index + i) % len(names)]
        got = outcome(paths[name])
        if got != expected[name]:
            wrong.append((name, got))

workers = [threading.Thread(target=worker, args=(i,)) for i in range({threads})]
for thread in workers:
    thread.start()
for thread in workers:
    thread.join()
os.write(1, ("DONE %r %r\\n" % (wrong[:3], sorted(tids))).encode())
"""


def test_threads_reading_at_once_get_right_results_and_whole_reports(run_python, write_plot, tmp_path):
    long_first_line = "x" * 700  # a report past the 512-byte staging buffer, written in pieces
    paths = {
        "demo": write_plot(DEMO_LINES),
        "sample": SAMPLE,
        "empty": write_plot(b""),
        "bad_count": write_plot([long_first_line, "A"]),
        "bad_number": write_plot(["1", "A", "h", "        1.5D+00"]),
        "range": write_plot(["1", "A", "h", "   1.0"]),
        "missing": str(tmp_path / "absent.plt"),
    }
    texts = {
        "empty": "Failed ot read line!",
        "bad_count": f"The first line should end with the number of parameters:\n'{long_first_line}'",
        "bad_number": "Could not parse line: ParseFloatError { kind: Invalid }",
        "range": "byte index 12 is out of bounds of `   1.0`",
        "missing": f'Plot file not found!: Os {{ code: 2, kind: NotFound, message: "{os.strerror(2)}" }}',
    }
    threads, calls = 16, 140
    result = run_python(THREADS.format(paths=paths, threads=threads, calls=calls))
    done = result.stdout.splitlines()[-1]
    assert done.startswith("DONE [] "), done
    worker_tids = set(eval(done.split(" ", 2)[2]))  # noqa: S307 - our own child's repr

    # Descriptor 2 must be nothing but whole reports, one after the other.
    block = re.compile(
        r"\nthread '<unnamed>' \((\d+)\) panicked at src/reader/(?:[a-z_]+/)*[a-z_]+\.cpp:\d+:\d+:\n("
        + "|".join(re.escape(text) for text in texts.values())
        + r")\n(?:note: [^\n]*\n)?"
    )
    position, seen = 0, []
    while position < len(result.stderr):
        match = block.match(result.stderr, position)
        assert match, f"broken report at {position}: {result.stderr[position:position + 300]!r}"
        seen.append(match)
        position = match.end()
    # The main thread's one round of expected outcomes, then every worker call that fails.
    assert len(seen) == len(texts) + threads * calls * len(texts) // len(paths)
    assert {int(m[1]) for m in seen[len(texts):]} <= worker_tids
    # Descriptor 1: the bad-count line, whole, once for each bad-count call.
    lines = result.stdout.splitlines()[:-1]
    assert lines == [f"Error: '{long_first_line}' is not a valid number of parameters!"] * (
        1 + threads * calls // len(paths)
    )
