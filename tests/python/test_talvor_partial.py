"""Runs still going or that crashed: the complete steps of a file that ends inside a block, and
where a file breaks (line, step, parameter)."""

import multiprocessing
import pickle

import pytest

import talvor
from talvor import PlotFileError

pytestmark = pytest.mark.native


def field(text, width):
    return text.rjust(width)


def plot_bytes(names, steps, width=12, newline=b"\n"):
    """A plot file of `steps` blocks over `names`, fields of `width`, ten to a line."""
    lines = [f"cut test {len(names)}".encode()] + [f" {name}".encode() for name in names]
    for s in range(steps):
        lines.append(f" step {s + 1}".encode())
        values = [f"{(s + 1) * (j + 1) * 0.25:.4E}" for j in range(len(names))]
        for first in range(0, len(values), 10):
            lines.append("".join(field(v, width) for v in values[first:first + 10]).encode())
    return newline.join(lines) + newline


NAMES = ["A", "B", "Ünïcødé", "D", "E", "F", "G", "H", "I", "J", "K", "L"]  # two data lines


def head_length(content, names):
    return sum(len(line) + 1 for line in content.split(b"\n")[:1 + len(names)])


@pytest.mark.parametrize("width", [12, 15])
@pytest.mark.parametrize("newline", [b"\n", b"\r\n"])
def test_a_file_cut_at_every_byte_reads_as_the_finished_files_first_steps(tmp_path, width,
                                                                          newline):
    """Every cut from the end of the head to the end of the file: the complete blocks, equal to
    the finished file's first k steps bit for bit, and dropped located where the whole read
    fails. Inside a field, between CR and LF, in a blank header line: all are cuts."""
    content = plot_bytes(NAMES, 4, width, newline)
    whole_path = tmp_path / "whole.plt"
    whole_path.write_bytes(content)
    whole = talvor.read(whole_path, width).to_numpy()
    path = tmp_path / "cut.plt"
    block_lines = 3
    start = head_length(content.replace(b"\r\n", b"\n"), NAMES) + (len(newline) - 1) * (
        1 + len(NAMES))
    # Where each block's fields end, its line end not yet written.
    ends = [start]
    for k in range(1, 5):
        ends.append(len(plot_bytes(NAMES, k, width, newline)) - len(newline))
    cases = []
    for cut in range(start, len(content) + 1):
        path.write_bytes(content[:cut])
        for n_digits in (width, None):
            run = talvor.read(path, n_digits, partial=True)
            cases.append((cut, n_digits, run.steps))
            assert run.n_digits == width or run.steps == 0
            got = run.to_numpy()
            assert got.tobytes() == whole[:run.steps].tobytes(), (cut, n_digits)
            if run.complete:
                # Only a block whose fields are all there completes.
                assert ends[run.steps] <= cut <= ends[run.steps] + len(newline), cut
                continue
            error = run.dropped
            assert error.step == run.steps + 1
            assert error.line is not None
            first_line_of_block = 2 + len(NAMES) + run.steps * block_lines
            assert first_line_of_block <= error.line < first_line_of_block + block_lines
            with pytest.raises(PlotFileError) as raised:
                talvor.read(path, n_digits)
            assert raised.value.reason == error.reason
            assert (raised.value.line, raised.value.step) == (error.line, error.step)
    assert {steps for _, _, steps in cases} == {0, 1, 2, 3, 4}


def test_an_unterminated_last_line_holding_its_fields_completes_its_block(tmp_path):
    content = plot_bytes(NAMES, 2, 12)
    path = tmp_path / "run.plt"
    path.write_bytes(content[:-1])
    run = talvor.read(path, partial=True)
    assert (run.steps, run.complete) == (2, True)


@pytest.mark.parametrize("content", [
    b"cut 2\n A\n",                 # a name line missing
    b"cut 2\n A\n B",               # whole enough for the plain read, which has no blocks
])
def test_the_head_must_be_whole(tmp_path, content):
    path = tmp_path / "head.plt"
    path.write_bytes(content)
    try:
        plain = talvor.read(path)
    except PlotFileError as error:
        with pytest.raises(PlotFileError) as raised:
            talvor.read(path, partial=True)
        assert (raised.value.reason, raised.value.line) == (error.reason, error.line)
        assert raised.value.line == 3 and raised.value.step is None
    else:
        assert talvor.read(path, partial=True).steps == plain.steps == 0


def test_a_bad_field_in_a_complete_block_raises_located_also_with_partial(tmp_path):
    content = bytearray(plot_bytes(NAMES, 3, 12))
    # Block 2, its second data line, its second field: parameter L, line 2 + 12 + 3 + 3.
    lines = content.split(b"\n")
    line_index = 1 + len(NAMES) + 3 + 2
    lines[line_index] = lines[line_index][:12] + b"  1.0x00E+00" + lines[line_index][24:]
    path = tmp_path / "bad.plt"
    path.write_bytes(b"\n".join(lines))
    for partial in (False, True):
        with pytest.raises(PlotFileError) as raised:
            talvor.read(path, partial=partial)
        error = raised.value
        assert (error.line, error.step, error.parameter) == (line_index + 1, 2, "L")
        assert error.reason.startswith("Could not parse line")
        assert str(error) == f"{path}:{line_index + 1}: {error.reason} (step 2, parameter L)"


def test_the_parameter_is_the_unique_name(tmp_path):
    content = plot_bytes(["A", "A", "A"], 1, 12)
    content = content.replace(b"  7.5000E-01\n", b"  7.5000Q-01\n")
    path = tmp_path / "repeat.plt"
    path.write_bytes(content)
    with pytest.raises(PlotFileError) as raised:
        talvor.read(path, 12)
    assert raised.value.parameter == "A.2"


@pytest.mark.parametrize("content, line, step", [
    (b"t x\n", 1, None),
    (b"t 2\n A\n", 3, None),
    (b"t 1\n A\n step\n", 4, 1),                   # the missing line is the one due
    (b"t 1\n A\n step\n  1.0000E+00\n\n", 6, 2),   # a blank line where a header is due
])
def test_where_a_missing_or_bad_line_is_placed(tmp_path, content, line, step):
    path = tmp_path / "short.plt"
    path.write_bytes(content)
    with pytest.raises(PlotFileError) as raised:
        talvor.read(path, 12)
    assert (raised.value.line, raised.value.step, raised.value.parameter) == (line, step, None)


def test_an_error_without_a_line_reads_as_before(tmp_path):
    error = PlotFileError("x.plt", "Plot file not found!")
    assert str(error) == "x.plt: Plot file not found!"
    assert str(PlotFileError("x.plt", "r", 3)) == "x.plt:3: r"
    assert str(PlotFileError("x.plt", "r", 3, 2)) == "x.plt:3: r (step 2)"


def _raise_located(path):
    talvor.read(path, 12)


def test_the_error_pickles_with_its_location_also_from_a_worker_process(tmp_path):
    path = tmp_path / "bad.plt"
    path.write_bytes(b"t 1\n A\n step\n  1.0000Z+00\n")
    with pytest.raises(PlotFileError) as raised:
        talvor.read(path, 12)
    again = pickle.loads(pickle.dumps(raised.value))
    expected = (str(path), raised.value.reason, 4, 1, "A")
    assert (again.path, again.reason, again.line, again.step, again.parameter) == expected
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        with pytest.raises(PlotFileError) as remote:
            pool.apply(_raise_located, (str(path),))
    error = remote.value
    assert (error.path, error.reason, error.line, error.step, error.parameter) == expected


def _talvor(*args):
    import subprocess
    import sys
    return subprocess.run([sys.executable, "-m", "talvor", *args], capture_output=True,
                          text=True)


def test_the_commands_read_the_complete_steps_with_partial(tmp_path):
    import json
    content = plot_bytes(NAMES, 3, 12)
    cut = tmp_path / "cut.plt"
    cut.write_bytes(content[:-30])
    whole = tmp_path / "whole.plt"
    whole.write_bytes(content)
    refused = _talvor("info", str(cut))
    assert refused.returncode == 2
    line = 2 + len(NAMES) + 2 * 3 + 1  # the first data line of block 3, cut in its last field
    assert refused.stderr.startswith(f"talvor: {cut}:{line}: byte index ")
    assert refused.stderr.rstrip().endswith("(step 3, parameter J)")
    done = _talvor("info", "--json", "--partial", str(cut), str(whole))
    assert done.returncode == 0, done.stderr
    first, second = json.loads(done.stdout)
    assert (first["steps"], first["complete"]) == (2, False)
    assert (first["dropped"]["line"], first["dropped"]["step"]) == (line, 3)
    assert (second["steps"], second["complete"], second["dropped"]) == (3, True, None)
    exported = _talvor("export", "--to", "csv", "--partial", str(cut))
    assert exported.returncode == 0, exported.stderr
    assert len((tmp_path / "cut.csv").read_text().splitlines()) == 3
    compared = _talvor("compare", "--partial", str(cut), str(cut))
    assert compared.returncode == 0, compared.stderr
