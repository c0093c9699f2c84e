"""One file read by several threads: talvor.read(path, threads=k) gives what threads=1 gives, the
same values bit for bit or the same PlotFileError at the same line, step and parameter, the
earliest fault in the file winning. TALVOR_MIN_BYTES_PER_THREAD=1 lets every small file here be
split. Readers of many files read each on one thread."""

import gzip
import io
import os

import pytest

import talvor
from talvor import _reader
from talvor.errors import PlotFileError

PARAMETERS = 23
BLOCKS = 60


def field(value):
    return f"{value:12.4E}"


def plot_lines(blocks=BLOCKS):
    lines = [f" TALVOR threads {PARAMETERS}", *(f"  {j}  P{j}" for j in range(PARAMETERS))]
    for b in range(blocks):
        lines.append(f" TIME = {b}")
        values = [field((b * 131 + j * 7) / 7 - 50) for j in range(PARAMETERS)]
        lines += ["".join(values[k:k + 10]) for k in range(0, PARAMETERS, 10)]
    return lines


def block_line(block):
    """The index in plot_lines of the header of block `block` (from 0)."""
    return 1 + PARAMETERS + block * (1 + (PARAMETERS + 9) // 10)


def with_line(lines, index, text):
    return [*lines[:index], text, *lines[index + 1:]]


def encoded(lines, newline="\n", final=True):
    return (newline.join(lines) + (newline if final else "")).encode()


GOOD = plot_lines()
BAD_NUMBER = with_line(GOOD, block_line(31) + 2, "x" * 120)
# An invalid UTF-8 line in each quarter of the file, which four threads read a quarter each.
QUARTERS = [block_line(b) for b in (7, 22, 37, 52)]
FILES = {
    "good": encoded(GOOD),
    "crlf": encoded(GOOD, "\r\n"),
    "unterminated": encoded(GOOD, final=False),
    "blank_line_after": encoded(GOOD) + b"\n",
    "last_block_short": encoded(GOOD[:-1]),
    "bad_number": encoded(BAD_NUMBER),
    "field_cut_short": encoded(with_line(GOOD, block_line(44) + 3, field(1.0))),
    "unreadable_in_every_quarter": b"".join(
        line.encode() + (b"\xff\n" if k in QUARTERS else b"\n") for k, line in enumerate(GOOD)),
    "unreadable_in_the_last_three": b"".join(
        line.encode() + (b"\xc3\n" if k in QUARTERS[1:] else b"\n") for k, line in enumerate(GOOD)),
}


def outcome(read):
    try:
        run = read()
    except PlotFileError as error:
        return ("error", str(error), error.reason, error.line, error.step, error.parameter)
    return ("run", run.title, run.names, run.n_digits, run.steps,
            memoryview(run._table).cast("B").tobytes())


@pytest.fixture
def split_small_files(monkeypatch):
    monkeypatch.setenv("TALVOR_MIN_BYTES_PER_THREAD", "1")


@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("n_digits", [None, 12])
def test_a_file_read_by_several_threads_reads_as_on_one(write_plot, split_small_files, name,
                                                        n_digits):
    path = write_plot(FILES[name])
    serial = outcome(lambda: talvor.read(path, n_digits, threads=1))
    for threads in (2, 4, 7):
        assert outcome(lambda: talvor.read(path, n_digits, threads=threads)) == serial
    assert outcome(lambda: talvor.read(path, n_digits)) == serial


def test_the_earliest_fault_wins_and_is_placed_where_it_lies(write_plot, split_small_files):
    path = write_plot(FILES["unreadable_in_the_last_three"])
    with pytest.raises(PlotFileError) as caught:
        talvor.read(path, threads=4)
    assert (caught.value.line, caught.value.step) == (QUARTERS[1] + 1, 23)
    assert caught.value.reason == ('Failed to read line!: Error { kind: InvalidData, message: '
                                   '"stream did not contain valid UTF-8" }')


@pytest.mark.parametrize("name", ["good", "bad_number", "unreadable_in_the_last_three"])
@pytest.mark.parametrize("parameters", [["P3", "P17"], ["P*"]])
def test_chosen_columns_with_threads_read_as_on_one(write_plot, split_small_files, name,
                                                    parameters):
    path = write_plot(FILES[name])
    serial = outcome(lambda: talvor.read(path, parameters=parameters, threads=1))
    assert outcome(lambda: talvor.read(path, parameters=parameters, threads=4)) == serial


@pytest.mark.parametrize("setting, threads, split", [
    ("1", 4, True),  # as the tests here set it: their small files are split
    ("1", 1, False),
    ("", None, False),  # by default a file of a megabyte is not worth a second thread
])
def test_a_split_reading_is_done_by_threads_besides_the_callers(write_plot, run_python, setting,
                                                                threads, split):
    # The comparisons above prove something only where the reading was split. The CPU time
    # that the process spent beyond the calling thread's tells it: a fresh interpreter has no
    # other thread.
    path = write_plot(encoded(plot_lines(blocks=4000)))
    others = float(run_python(f"""
        import time, talvor
        process, own = time.process_time(), time.thread_time()
        talvor.read({path!r}, threads={threads!r})
        print((time.process_time() - process) - (time.thread_time() - own))
    """, env={"TALVOR_MIN_BYTES_PER_THREAD": setting}).stdout)
    if split:
        assert others > 2e-4
    else:
        assert others < 1e-4


@pytest.mark.parametrize("source", ["file_object", "gzip"])
def test_streams_are_read_on_one_thread_to_the_same_run(write_plot, split_small_files, source):
    data = FILES["good"] if source == "file_object" else gzip.compress(FILES["good"])
    expected = outcome(lambda: talvor.read(write_plot(FILES["good"]), threads=1))[1:]
    if source == "file_object":
        got = outcome(lambda: talvor.read(io.BytesIO(data), threads=8))
    else:
        got = outcome(lambda: talvor.read(write_plot(data), threads=8))
    assert got[1:] == expected


@pytest.mark.parametrize("threads", [0, -2])
def test_threads_below_one_are_refused(demo_plot, threads):
    with pytest.raises(ValueError, match="threads must be at least 1"):
        talvor.read(demo_plot, threads=threads)


def test_the_native_reader_refuses_negative_counts(demo_plot):
    with pytest.raises(ValueError, match="must not be negative"):
        _reader.read(demo_plot, threads=-1)
    with pytest.raises(ValueError, match="must not be negative"):
        _reader.read(demo_plot, min_bytes_per_thread=-1)


@pytest.fixture
def threads_asked(monkeypatch):
    """The `threads` of each native read."""
    asked = []
    native = _reader.read

    def spy(*args, **kwargs):
        asked.append(kwargs.get("threads", 1))
        return native(*args, **kwargs)

    monkeypatch.setattr(_reader, "read", spy)
    return asked


def test_readers_of_many_files_read_each_on_one_thread(write_plot, threads_asked):
    paths = [write_plot(FILES["good"]) for _ in range(3)]
    talvor.read(paths[0])
    assert threads_asked == [0]  # as many as the size makes worth it
    talvor.read_many(paths, threads=2)
    dask = pytest.importorskip("dask")
    talvor_dask = pytest.importorskip("talvor.dask")
    with dask.config.set(scheduler="synchronous"):
        talvor_dask.reduce_runs(paths, lambda run: {"steps": run.steps})
    assert threads_asked == [0] + [1] * 6


def test_a_descriptor_is_read_from_where_it_stands_and_left_at_the_end(tmp_path):
    path = tmp_path / "offset.plt"
    path.write_bytes(b"not the plot file\n" + FILES["good"])
    with open(path, "rb") as file:
        def read(threads):
            os.lseek(file.fileno(), len(b"not the plot file\n"), os.SEEK_SET)
            title, names, width, table = _reader.read(file.fileno(), threads=threads,
                                                      min_bytes_per_thread=1)
            values = memoryview(table).cast("B").tobytes()
            return title, names, width, values, os.lseek(file.fileno(), 0, os.SEEK_CUR)

        assert read(4) == read(1)
        assert read(4)[-1] == path.stat().st_size
