"""talvor's native reader: the same values and failure texts as quorval, straight into a float32
table lent without a copy, nothing written on descriptors 1 and 2, the interpreter released while
it reads, and talvor.read_many on threads."""

import gc
import os
import signal
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorval
import talvor
from talvor import _reader
from conftest import CHILD_TIMEOUT, DEMO_COLUMNS, DEMO_LINES, UNDER_ASAN, clean_environment
from test_differential import broken, plot_file


def bits(columns):
    """Each value as the bits of its double, so that NaN compares and -0.0 differs from 0.0."""
    return [[struct.pack("<d", value) for value in column] for column in columns]


def quorval_outcome(path, width):
    try:
        return bits(quorval.native_read_talvor(path, width))
    except BaseException as error:
        assert type(error).__name__ == "NativeAbort", repr(error)
        return error.args[0]


def reader_outcome(path, width):
    """The table's lists, checked against its buffer; or the failure text."""
    try:
        table = _reader.read(path, width)[3]
    except _reader.ReadError as error:
        return error.args[0]
    lists = table.to_lists()
    view = memoryview(table)
    assert (view.format, view.shape, view.readonly) == ("f", (table.steps, table.parameters), False)
    by_row = view.tolist()
    assert bits(zip(*by_row)) == bits(lists) or not by_row
    assert len(lists) == table.parameters and all(len(c) == table.steps for c in lists)
    return bits(lists)


def fields(*texts, width=12):
    return "".join(text.rjust(width) for text in texts)


ELEVEN = ["eleven  11", *[f"P{i}" for i in range(11)]]
ELEVEN_BLOCK = [" s", fields(*["1.0000E+00"] * 10), fields("2.0")]
FIXTURES = {
    "demo": (DEMO_LINES, 12),
    "no parameters, blocks": (["t 0", " b", " b"], 12),
    "names, no blocks": (["t 2", "A", "B"], 12),
    "two data lines a block, CRLF": ("\r\n".join(ELEVEN + [" s", fields(*["1.0E+00"] * 10), fields("-0.0"),
                                                           " s", fields(*["nan"] * 10), fields("-inf")]) + "\r\n", 12),
    "width 15": (["t 2", "A", "B", " s", fields("1.00000000E+00", "-3.40282347E+38", width=15)], 15),
    "subnormal and overflow": (["t 2", "A", "B", " s", fields("1.4013E-45", "1.0000E+39")], 12),
}


def test_many_columns_come_back_tracked_by_the_collector(write_plot):
    """Making many lists sets off collections while the columns are filled; the lists come back
    whole and in the collector's sight, from quorval and from a Table alike."""
    count = 1500
    path = write_plot([f"many  {count}", *[f"P{i}" for i in range(count)], " s",
                       *[fields(*["1.0000E+00"] * 10)] * (count // 10)])
    thresholds = gc.get_threshold()
    gc.set_threshold(20)
    try:
        results = [quorval.native_read_talvor(path, 12), _reader.read(path, 12)[3].to_lists()]
    finally:
        gc.set_threshold(*thresholds)
    for columns in results:
        assert columns == [[1.0]] * count
        assert gc.is_tracked(columns) and all(gc.is_tracked(column) for column in columns)


@pytest.mark.parametrize("name", FIXTURES)
def test_values_are_the_modules_bit_for_bit(write_plot, name):
    content, width = FIXTURES[name]
    path = write_plot(content)
    expected = quorval_outcome(path, width)
    assert not isinstance(expected, str), expected
    assert reader_outcome(path, width) == expected
    run = talvor.read(path, width)
    assert bits(run.columns) == expected


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_random_and_broken_files_read_as_the_module_reads_them(tmp_path_factory, data):
    content, width = data.draw(plot_file())
    content, width = broken(data.draw, content, width)
    path = tmp_path_factory.mktemp("arrays") / "plot.plt"
    path.write_bytes(content)
    assert reader_outcome(str(path), width) == quorval_outcome(str(path), width)


FAILURES = {
    "missing": (None, 'Plot file not found!: Os { code: 2, kind: NotFound, message: "No such file or directory" }'),
    "empty": (b"", "Failed ot read line!"),
    "bad count": (b"t 3x\nA\n", "The first line should end with the number of parameters:\n't 3x'"),
    "names end": (b"t 2\nA\n", "Failed to read line!"),
    "block ends": (b"t 1\nA\n b\n", "Error reading line"),
    "bad number": (b"t 1\nA\n b\n     1.5D+00\n", "Could not parse line: ParseFloatError { kind: Invalid }"),
    "short line": (b"t 3\nA\nB\nC\n b\n  1.0\n", "byte index 12 is out of bounds of `  1.0`"),
    "not UTF-8": (b"t 1\nA\n b\n  1.0\xff\n", 'Failed to read line!: Error { kind: InvalidData, '
                                             'message: "stream did not contain valid UTF-8" }'),
    "directory": ("dir", 'Failed to read line!: Os { code: 21, kind: IsADirectory, '
                         'message: "Is a directory" }'),
    "NUL in path": ("nul", 'Plot file not found!: Error { kind: InvalidInput, '
                           'message: "file name contained an unexpected NUL byte" }'),
}


def failure_path(write_plot, tmp_path, content):
    if content is None:
        return str(tmp_path / "absent.plt")
    if content == "dir":
        return str(tmp_path)
    if content == "nul":
        return str(tmp_path / "a\0b.plt")
    return write_plot(content)


@pytest.mark.parametrize("name", FAILURES)
def test_each_failure_has_the_modules_text(write_plot, tmp_path, name):
    content, text = FAILURES[name]
    path = failure_path(write_plot, tmp_path, content)
    assert quorval_outcome(path, 12) == text
    assert reader_outcome(path, 12) == text
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor.read(path, 12)
    assert (caught.value.path, caught.value.reason) == (path, text)


def test_arguments_are_checked_before_any_file_is_touched(demo_plot):
    for args, error in [((demo_plot, 12, 15), TypeError), ((demo_plot.encode(), 12), TypeError),
                        ((demo_plot, 1.5), TypeError), ((demo_plot, -1), OverflowError),
                        ((demo_plot, 2**32), OverflowError),
                        ((demo_plot + "\udcff", 12), UnicodeEncodeError)]:
        with pytest.raises(error):
            _reader.read(*args)[3]
    with pytest.raises(TypeError):
        _reader.Table()


def test_nothing_is_written_on_descriptors_1_and_2(run_python, write_plot, tmp_path):
    paths = [failure_path(write_plot, tmp_path, content) for content, _ in FAILURES.values()]
    completed = run_python(f"""
        import talvor
        from talvor import _reader
        for path in {paths!r}:
            for read in (lambda: _reader.read(path, 12)[3], lambda: talvor.read(path, 12)):
                try:
                    read()
                except (talvor.PlotFileError, _reader.ReadError):
                    pass
                else:
                    raise SystemExit("read " + path)
        """)
    assert (completed.stdout, completed.stderr) == ("", "")


def test_the_buffer_outlives_the_run_and_the_table(demo_plot):
    numpy = pytest.importorskip("numpy")
    array = talvor.read(demo_plot).to_numpy()
    frame_column = talvor.read(demo_plot).to_pandas()["LEVEL"] if _has("pandas") else None
    view = memoryview(_reader.read(demo_plot, 12)[3])
    gc.collect()
    garbage = [bytearray(b"\xff" * 24) for _ in range(10_000)]  # reuse of freed memory would show
    assert array.T.astype(numpy.float64).tolist() == DEMO_COLUMNS
    assert [list(c) for c in zip(*view.tolist())] == DEMO_COLUMNS
    if frame_column is not None:
        assert frame_column.astype(float).tolist() == DEMO_COLUMNS[2]
    del garbage


def _has(module):
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def test_to_numpy_and_to_pandas_share_the_runs_values_without_a_copy(demo_plot):
    numpy = pytest.importorskip("numpy")
    pandas = pytest.importorskip("pandas")
    run = talvor.read(demo_plot)
    array = run.to_numpy()
    assert array.flags.c_contiguous and array.flags.writeable and not array.flags.owndata
    assert numpy.shares_memory(array, run.to_numpy())
    frame = run.to_pandas()
    assert numpy.shares_memory(frame.to_numpy(), array)
    assert [str(t) for t in frame.dtypes] == ["float32"] * 3


def test_threads_read_good_and_bad_files_at_once(write_plot, tmp_path):
    good = write_plot(ELEVEN + ELEVEN_BLOCK * 200)
    expected = quorval_outcome(good, 12)
    bad = {failure_path(write_plot, tmp_path, c): text for c, text in FAILURES.values()}
    paths = [good, *bad] * 3
    errors = []
    start = threading.Barrier(8)

    def work():
        start.wait()
        for _ in range(20):
            for path in paths:
                got = reader_outcome(path, 12)
                want = expected if path == good else bad[path]
                if got != want:
                    errors.append((path, got))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_the_interpreter_is_free_while_a_file_is_read(run_python, write_plot):
    # A reader on a FIFO blocks inside the read until the main thread writes the file into it,
    # which the main thread can only do while the reader has let go of the interpreter. Were it
    # held, the snippet would hang until run_python's timeout ends it.
    fifo = write_plot(b"") + ".fifo"
    completed = run_python(f"""
        import os, threading
        from talvor import _reader
        os.mkfifo({fifo!r})
        result = []
        reader = threading.Thread(target=lambda: result.append(_reader.read({fifo!r}, 12)[3]))
        reader.start()
        with open({fifo!r}, "wb") as pipe:
            for line in {DEMO_LINES!r}:
                pipe.write(line.encode() + b"\\n")
                pipe.flush()
        reader.join()
        print(result[0].to_lists())
        """)
    assert completed.stdout == f"{DEMO_COLUMNS}\n"


GROWTH = """
import gc, os, sys, tracemalloc
import talvor
from talvor import _reader

good, bad = {good!r}, {bad!r}

def exercise(rounds):
    for _ in range(rounds):
        table = _reader.read(good, 12)[3]
        memoryview(table).tolist()
        table.to_lists()
        talvor.read(good).columns
        for path in bad:
            try:
                _reader.read(path, 12)[3]
            except _reader.ReadError:
                pass
        runs, failures = talvor.read_many([good, *bad], threads=2, on_error="skip")
        assert len(runs) == 1 and len(failures) == len(bad)

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

exercise(20)
gc.collect()
fds = sorted(os.listdir("/proc/self/fd"))
refs = [sys.getrefcount(o) for o in (good, *bad)]
rss = resident_bytes()
tracemalloc.start()
traced = tracemalloc.get_traced_memory()[0]
exercise(200)
gc.collect()
print(tracemalloc.get_traced_memory()[0] - traced)
tracemalloc.stop()
print(resident_bytes() - rss)
print(fds == sorted(os.listdir("/proc/self/fd")), refs == [sys.getrefcount(o) for o in (good, *bad)])
with open("/proc/self/maps") as maps:
    print("libasan" in maps.read())
"""


def test_no_growth_of_references_memory_or_descriptors(run_python, write_plot, tmp_path):
    good = write_plot(ELEVEN + ELEVEN_BLOCK * 500)
    bad = [failure_path(write_plot, tmp_path, c) for c, _ in FAILURES.values()]
    traced, rss, same, sanitized = run_python(GROWTH.format(good=good, bad=bad)).stdout.splitlines()
    assert same == "True True"
    # Python objects leaked per round would add up to megabytes over 200 rounds of 5,500 values;
    # what is left is the interpreter's own bookkeeping (the thread pools' included).
    assert int(traced) < 256 * 1024, traced
    # A leaked table (22 kB a read, 400 reads) would show at once. AddressSanitizer keeps freed
    # memory in quarantine, so the bound means nothing under it.
    if sanitized != "True":
        assert int(rss) < 4 * 1024 * 1024, rss


MEMORY = """
import ctypes, os, resource
from talvor import _reader

# glibc raises its mmap threshold once a large mapped block is freed, and then keeps up to twice
# that much of its heap resident after a free, every other call here: a fixed threshold keeps the
# resident size to what is in use, so that it shows a leak and nothing else.
M_MMAP_THRESHOLD = -3
ctypes.CDLL(None).mallopt(M_MMAP_THRESHOLD, 128 * 1024)

def vm_size():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def exhausted():
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for the interpreter to go on, not for the endless line of the file.
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 96 * 2**20, hard))
    try:
        _reader.read({path!r}, 12)[3]
    except MemoryError:
        return True
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    return False

assert exhausted()
fds, rss = sorted(os.listdir("/proc/self/fd")), resident_bytes()
print(all(exhausted() for _ in range(20)))
print(fds == sorted(os.listdir("/proc/self/fd")), resident_bytes() - rss)
print(_reader.read({demo!r}, 12)[3].to_lists())
"""


@pytest.mark.skipif(UNDER_ASAN,
                    reason="AddressSanitizer's allocator reports exhausted memory itself")
def test_exhausted_memory_raises_memory_error_and_leaks_nothing(run_python, tmp_path, demo_plot):
    # A sparse file of 512 MiB of NUL bytes is one line that never ends: the reader gathers it
    # until the address-space limit refuses it more. It takes no room on the disk.
    path = tmp_path / "endless.plt"
    with open(path, "wb") as endless:
        endless.truncate(512 * 2**20)
    completed = run_python(MEMORY.format(path=str(path), demo=demo_plot))
    all_raised, unchanged = completed.stdout.splitlines()[:2]
    assert all_raised == "True"
    fds_same, rss_growth = unchanged.split()
    assert fds_same == "True"
    # Twenty failed reads of a line of 96 MiB each: a leaked buffer would be tens of megabytes.
    assert int(rss_growth) < 8 * 2**20, rss_growth
    assert completed.stdout.splitlines()[2] == str(DEMO_COLUMNS)
    assert completed.stderr == ""


# ------------------------------------------------------------------------------------------------
# read_many


@pytest.fixture
def mixed(write_plot, tmp_path):
    good = [write_plot(DEMO_LINES), write_plot(["t 1", "A", " s", fields("4.0")]), write_plot(["t 0"])]
    bad = [write_plot(b""), str(tmp_path / "absent.plt")]
    return good, bad


def test_read_many_gives_the_runs_in_order(mixed):
    good, _ = mixed
    for threads in (None, 1, 3, 8):
        runs = talvor.read_many(good * 4, threads=threads)
        assert [run.path for run in runs] == good * 4
        assert [run.columns for run in runs[:3]] == [DEMO_COLUMNS, [[4.0]], []]


def test_read_many_fails_with_the_first_bad_file_in_order(mixed):
    good, (empty, absent) = mixed
    for threads in (1, 4):
        with pytest.raises(talvor.PlotFileError) as caught:
            talvor.read_many([*good, absent, *good, empty], threads=threads)
        assert (caught.value.path, caught.value.reason.split(":")[0]) == (absent,
                                                                          "Plot file not found!")


def test_read_many_skip_returns_the_failures_beside_the_runs(mixed):
    good, (empty, absent) = mixed
    runs, failures = talvor.read_many([empty, *good, absent], threads=2, on_error="skip")
    assert [run.path for run in runs] == good
    assert [(f.path, f.reason) for f in failures] == [
        (empty, "Failed ot read line!"),
        (absent, 'Plot file not found!: Os { code: 2, kind: NotFound, '
                 'message: "No such file or directory" }')]
    assert talvor.read_many([], on_error="skip") == ([], [])


def test_read_many_refuses_bad_arguments_and_passes_on_other_errors(mixed):
    good, _ = mixed
    with pytest.raises(ValueError, match="on_error"):
        talvor.read_many(good, on_error="ignore")  # type: ignore[call-overload]
    with pytest.raises(ValueError, match="threads"):
        talvor.read_many(good, threads=0)
    with pytest.raises(TypeError):
        talvor.read_many([good[0], b"bytes.plt"], on_error="skip")  # type: ignore[list-item]


@pytest.mark.parametrize("how", ["path", "descriptor"])
def test_ctrl_c_stops_a_read_that_waits_for_a_fifos_writer(tmp_path, how):
    # A path's opening waits in open(2) with the interpreter released; a descriptor's read waits
    # in poll. Either way the interrupt runs the handler, and its KeyboardInterrupt ends the read.
    fifo = tmp_path / "nobody.plt"
    os.mkfifo(fifo)
    opening = "" if how == "path" else f"opened = _reader.open_file({str(fifo)!r})\n"
    source = repr(str(fifo)) if how == "path" else "opened.fileno()"
    waits_in = "wait_for_partner" if how == "path" else "poll"
    reader = subprocess.Popen(
        [sys.executable, "-c", f"from talvor import _reader\n{opening}_reader.read({source}, 12)"],
        stderr=subprocess.PIPE, env=clean_environment(),
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    wchan = Path(f"/proc/{reader.pid}/wchan")
    while waits_in not in wchan.read_text():
        assert reader.poll() is None, reader.stderr.read()
    reader.send_signal(signal.SIGINT)
    assert reader.wait(CHILD_TIMEOUT) == -signal.SIGINT
    assert reader.stderr.read().decode().endswith("KeyboardInterrupt\n")
