"""Parameters chosen by pattern and read alone: the whole read's columns bit for bit from every
kind of input, a fault in any column raised as the whole read raises it, and memory that grows
with the chosen columns alone."""

import bz2
import csv
import gzip
import io
import json

import pytest

import talvor
from talvor import _reader
from conftest import UNDER_ASAN
from test_talvor_inputs import run_cli

numpy = pytest.importorskip("numpy")

pytestmark = pytest.mark.native

# Three data lines a block; a repeated name, whose second is "A.1".
NAMES = [f"P{j:03d}" for j in range(23)] + ["A", "A", "B"]
SPECIAL = ["nan", "-inf", "inf", "-0.0", "1.401E-45", "3.4028235E38"]


def value(step, j):
    k = step * 31 + j * 7
    return SPECIAL[k % 6] if k % 5 == 0 else f"{(k % 19 - 9) * 10.0 ** (k % 7 - 3):.4E}"


def plot_bytes(names=NAMES, steps=7, width=12, newline="\n"):
    lines = [f"chosen columns {len(names)}", *(f"  {name}" for name in names)]
    for step in range(steps):
        lines.append(f" TIME = {step:.4E}   STEP {step + 1}")
        values = [value(step, j).rjust(width) for j in range(len(names))]
        lines += ["".join(values[first:first + 10]) for first in range(0, len(values), 10)]
    return (newline.join(lines) + newline).encode()


def bits(values):
    """float32 values as their bits, so that NaN equals NaN and -0.0 differs from 0.0."""
    return numpy.asarray(values, dtype=numpy.float32).view(numpy.uint32)


def source_of(kind, data, tmp_path):
    """The file's bytes as talvor.read takes them: by path, as a file object, compressed."""
    if kind == "path":
        path = tmp_path / "run.plt"
        path.write_bytes(data)
        return path
    if kind == "gzip path":
        path = tmp_path / "run.plt.gz"
        path.write_bytes(gzip.compress(data))
        return path
    if kind == "file object":
        return io.BytesIO(data)
    return io.BytesIO(bz2.compress(data))


SOURCES = ["path", "gzip path", "file object", "bzip2 file object"]


def whole_and_chosen(kind, data, tmp_path, patterns, **options):
    whole = talvor.read(source_of(kind, data, tmp_path), **options)
    return whole, talvor.read(source_of(kind, data, tmp_path), parameters=patterns, **options)


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("patterns, chosen", [
    (["P001"], ["P001"]),
    (["B", "P02?"], ["P020", "P021", "P022", "B"]),        # file order
    (["A*", "A", "A.1", "P000"], ["P000", "A", "A.1"]),    # each once
    (["a.1", "p022"], ["P022", "A.1"]),                    # a glob without case
    (["*"], ["P%03d" % j for j in range(23)] + ["A", "A.1", "B"]),
    ([], []),
])
@pytest.mark.parametrize("width, n_digits", [(12, None), (15, 15)])
def test_the_chosen_columns_are_the_whole_reads(tmp_path, kind, patterns, chosen, width,
                                                n_digits):
    data = plot_bytes(width=width)
    whole, run = whole_and_chosen(kind, data, tmp_path, patterns, n_digits=n_digits)
    assert run.unique_names == chosen
    assert run.names == [whole.names[whole.unique_names.index(name)] for name in chosen]
    assert (run.title, run.n_digits, run.steps, run.path) == (
        whole.title, whole.n_digits, whole.steps, whole.path)
    # The table holds the chosen columns alone.
    assert run._table.parameters == len(chosen)
    assert run._table.nbytes == 4 * run.steps * len(chosen)
    table = run.to_numpy()
    assert table.shape == (whole.steps, len(chosen))
    for j, name in enumerate(chosen):
        expected = bits(whole.array(name))
        assert (bits(table[:, j]) == expected).all()
        assert bits(run[name]).tolist() == expected.tolist()


def field_at(data, step, j, width=12):
    """Where the field of parameter j of `step` (counted from 0) begins."""
    at = data.index(f" STEP {step + 1}\n".encode()) + len(f" STEP {step + 1}\n")
    for _ in range(j // 10):
        at = data.index(b"\n", at) + 1
    return at + j % 10 * width


def with_field(data, step, j, text):
    at = field_at(data, step, j)
    return data[:at] + text + data[at + len(text):]


def with_fault(data, fault):
    if fault == "bad field":
        return with_field(data, 4, 13, b"  1.0X+00   ")
    if fault == "bad field, first block":
        return with_field(data, 0, 21, b"      --    ")
    if fault == "short line":
        start = field_at(data, 2, 0)
        return data[:start + 40] + data[start + 120:]  # the line end kept
    if fault == "not UTF-8":
        return with_field(data, 5, 2, b"  1.0\xffE+00  ")
    if fault == "ends inside a block":
        return data[:data.index(b" STEP 6\n") + 100]
    return data[:data.index(b" STEP 6\n") + 3]  # inside a block's header


def located(error):
    return type(error), error.path, error.reason, error.line, error.step, error.parameter


FAULTS = ["bad field", "bad field, first block", "short line", "not UTF-8",
          "ends inside a block", "ends inside a header"]


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("n_digits", [None, 12])
def test_a_fault_in_a_column_not_chosen_is_the_whole_reads(tmp_path, kind, fault, n_digits):
    data = with_fault(plot_bytes(), fault)
    with pytest.raises(talvor.PlotFileError) as whole:
        talvor.read(source_of(kind, data, tmp_path), n_digits)
    # A pattern that chooses nothing comes after the file's own fault, as the whole read's.
    for patterns in (["B"], ["P000", "A.1"], [], ["nothing"]):
        with pytest.raises(talvor.PlotFileError) as chosen:
            talvor.read(source_of(kind, data, tmp_path), n_digits, parameters=patterns)
        assert located(chosen.value) == located(whole.value)


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("fault", ["ends inside a block", "ends inside a header"])
def test_a_partial_read_keeps_the_chosen_columns_of_the_complete_steps(tmp_path, kind, fault):
    data = with_fault(plot_bytes(), fault)
    whole, run = whole_and_chosen(kind, data, tmp_path, ["A*", "P005"], partial=True)
    assert run.steps == whole.steps == 5
    assert run._table.parameters == 3
    for name in ("P005", "A", "A.1"):
        assert (bits(run.array(name)) == bits(whole.array(name))).all()
    assert located(run.dropped) == located(whole.dropped)


def test_a_truncated_archive_read_partially_keeps_the_chosen_columns(tmp_path):
    archive = gzip.compress(plot_bytes(steps=300))
    path = tmp_path / "cut.plt.gz"
    path.write_bytes(archive[:len(archive) * 9 // 10])
    whole = talvor.read(path, partial=True)
    run = talvor.read(path, parameters=["P010"], partial=True)
    assert 0 < run.steps == whole.steps
    assert (bits(run.array("P010")) == bits(whole.array("P010"))).all()
    assert run.dropped.reason == whole.dropped.reason


def test_a_pattern_that_chooses_nothing_names_the_closest(tmp_path):
    path = source_of("path", plot_bytes(), tmp_path)
    with pytest.raises(talvor.MissingParameterError) as raised:
        talvor.read(path, parameters=["P001", "p02x", "nothing"])
    assert (raised.value.name, raised.value.closest) == ("p02x", ("P002", "P012", "P020"))


def test_export_of_standard_input_writes_the_chosen_columns_of_the_whole(tmp_path):
    packed = gzip.compress(plot_bytes())
    for patterns, name in (([], "whole.csv"), (["-p", "A*", "-p", "P007"], "chosen.csv")):
        done = run_cli("export", "--to", "csv", *patterns, "-o", str(tmp_path / name), "-",
                       stdin=packed)
        assert (done.returncode, done.stderr) == (0, b"")
    with open(tmp_path / "whole.csv", newline="") as whole, \
            open(tmp_path / "chosen.csv", newline="") as chosen:
        by_name = {column[0]: column for column in zip(*csv.reader(whole))}
        assert list(zip(*csv.reader(chosen))) == [by_name["P007"], by_name["A"], by_name["A.1"]]


def test_info_of_a_fault_in_a_column_not_chosen_is_the_whole_reads(tmp_path):
    path = source_of("path", with_fault(plot_bytes(), "bad field"), tmp_path)
    whole = run_cli("info", str(path))
    chosen = run_cli("info", "-p", "B", str(path))
    assert chosen.returncode == whole.returncode == 2
    assert chosen.stderr == whole.stderr
    assert whole.stderr.endswith(b"(step 5, parameter P013)\n")


# ------------------------------------------------------------------------------------------------
# the reader's own argument


@pytest.fixture
def plain(tmp_path):
    return str(source_of("path", plot_bytes(), tmp_path))


def test_the_reader_keeps_the_columns_a_sequence_or_a_callable_gives(plain):
    _, names, _, whole = _reader.read(plain)
    given = []

    def choose(head):
        given.append(head)
        return (3, 25)

    for columns in ([3, 25], range(3, 26, 22), choose):
        title, head, width, table = _reader.read(plain, columns=columns)
        assert head == names and (table.steps, table.parameters) == (whole.steps, 2)
        assert (bits(table) == bits(numpy.asarray(whole)[:, [3, 25]])).all()
    assert given == [names]


@pytest.mark.parametrize("columns, error, message", [
    ([2, 1], ValueError, "ascending column indexes below 26, each once"),
    ([1, 1], ValueError, "ascending column indexes below 26, each once"),
    ([26], ValueError, "ascending column indexes below 26, each once"),
    ([-1], ValueError, "ascending column indexes below 26, each once"),
    ([2**70], ValueError, "ascending column indexes below 26, each once"),
    ([1.0], TypeError, "integer"),
    (5, TypeError, "columns must be None, a sequence of column indexes or a callable"),
    (lambda names: None, TypeError, "columns must be a sequence of column indexes"),
    (lambda names: 1 / 0, ZeroDivisionError, "division"),
])
def test_the_reader_refuses_columns_other_than_ascending_indexes(plain, columns, error, message):
    with pytest.raises(error, match=message):
        _reader.read(plain, columns=columns)


@pytest.mark.parametrize("options", [{"head_only": True}, {"resume": (0, 26, 0)}])
def test_columns_are_only_for_a_read_of_the_table(plain, options):
    with pytest.raises(ValueError, match="columns are chosen only for a read of the table whole"):
        _reader.read(plain, 12, columns=[1], **options)


# ------------------------------------------------------------------------------------------------
# memory

PEAKS = """
import ctypes, json, os, sys

# A fixed mmap threshold, so that glibc's heap holds on to no freed block and the resident size
# is what is in use.
ctypes.CDLL(None).mallopt(-3, 128 * 1024)
import talvor

def status(field):
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

def peak_growth(read):
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")  # the peak reset to the resident size
    except OSError:
        pass
    before = status("VmHWM")
    run = read()
    return status("VmHWM") - before, run

chosen, run = peak_growth(lambda: talvor.read(sys.argv[1], parameters=["P002", "P150"]))
chosen_bytes = run._table.nbytes
del run
whole, run = peak_growth(lambda: talvor.read(sys.argv[1]))
print(json.dumps([chosen, chosen_bytes, whole, run._table.nbytes]))
"""


@pytest.mark.skipif(UNDER_ASAN,
                    reason="AddressSanitizer's quarantine keeps freed memory resident")
def test_memory_grows_with_the_chosen_columns_alone(run_python, tmp_path):
    # 200 parameters, 12,000 steps: a file of 29 MB, a table of 9.6 MB, 96 kB of it chosen.
    names = [f"P{j:03d}" for j in range(200)]
    data = plot_bytes(names, 1)
    head_end = data.index(b" TIME")
    block = data[head_end:]
    path = tmp_path / "wide.plt"
    with open(path, "wb") as out:
        out.write(data[:head_end])
        for _ in range(12_000):
            out.write(block)
    completed = run_python(f"import sys; sys.argv[1:] = [{str(path)!r}]\n" + PEAKS)
    chosen, chosen_bytes, whole, whole_bytes = json.loads(completed.stdout)
    assert (chosen_bytes, whole_bytes) == (12_000 * 2 * 4, 12_000 * 200 * 4)
    # The measure sees a whole table; a chosen read stays within a tenth of one (the read buffer
    # and the scratch row besides its own table).
    assert whole >= 0.9 * whole_bytes, (whole, whole_bytes)
    assert chosen < whole_bytes / 10, (chosen, whole_bytes)
