"""talvor.read and Run as a Python caller sees them: the title and names read by the module's own
line and token rules, the columns exactly as the module returns them, the width found from the
first block, and every failure an ordinary PlotFileError with the module's text."""

import io
import os
import pathlib
import pickle
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorval
import talvor
from talvor._names import unique_names
from conftest import CHILD_TIMEOUT, DEMO_COLUMNS, DEMO_LINES, clean_environment
from test_talvor_cli import COMMAND as CLI


def field(text, width=12):
    return text.rjust(width)


def test_the_worked_example(write_plot):
    path = write_plot(DEMO_LINES)
    run = talvor.read(path)
    assert (run.path, run.title, run.names) == (path, "demo run", ["TIME", "PRESSURE", "LEVEL"])
    assert (run.n_digits, run.steps) == (12, 2)
    assert run.columns == DEMO_COLUMNS == quorval.native_read_talvor(path, 12)
    assert run["PRESSURE"] == [101300.0, -101250.0]


def test_a_path_object_and_crlf_line_ends(write_plot):
    path = pathlib.Path(write_plot(DEMO_LINES, newline="\r\n"))
    run = talvor.read(path)
    assert run.path == str(path)
    assert (run.title, run.names, run.columns) == ("demo run", ["TIME", "PRESSURE", "LEVEL"],
                                                  DEMO_COLUMNS)


def test_a_repeated_name_gives_the_first_and_an_unknown_one_a_key_error(write_plot):
    path = write_plot(["t 3", "A", "B", "A", "b", field("1") + field("2") + field("3")])
    run = talvor.read(path)
    assert run["A"] == [1.0]
    with pytest.raises(KeyError) as caught:
        run["C"]
    assert isinstance(caught.value, talvor.MissingParameterError)
    assert str(caught.value) == f"{path}: no parameter named 'C'"


@pytest.mark.parametrize("names, unique", [
    (["A", "A", "A"], ["A", "A.1", "A.2"]),
    (["A", "A", "A.1"], ["A", "A.2", "A.1"]),
    (["A.1", "A", "A"], ["A.1", "A", "A.2"]),
    (["A", "A", "A.1", "A.1"], ["A", "A.2", "A.1", "A.1.1"]),
    (["x", "y", "x", "y", "x"], ["x", "y", "x.1", "y.1", "x.2"]),
])
def test_repeated_names_are_made_unique_as_pandas_read_csv_does(write_plot, tmp_path, names,
                                                                unique):
    pandas = pytest.importorskip("pandas")
    lines = [f"t {len(names)}", *names, "b", "".join(field(str(j)) for j in range(len(names)))]
    run = talvor.read(write_plot(lines))
    assert run.unique_names == unique
    csv_path = tmp_path / "names.csv"
    csv_path.write_text(",".join(names) + "\n", encoding="utf-8")
    assert list(pandas.read_csv(csv_path).columns) == unique
    frame = run.to_pandas()
    assert list(frame.columns) == unique
    assert list(frame.iloc[0]) == [float(j) for j in range(len(names))]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(["A", "A.1", "A.2", "A.1.1", "B", "B.1"]), min_size=1,
                max_size=8))
def test_unique_names_agree_with_pandas_read_csv_on_any_header(names):
    pandas = pytest.importorskip("pandas")
    header = pandas.read_csv(io.StringIO(",".join(names) + "\n")).columns
    assert unique_names(names) == list(header)


def test_numpy_and_pandas_shapes_are_float32_in_file_order(write_plot):
    numpy = pytest.importorskip("numpy")
    pytest.importorskip("pandas")
    run = talvor.read(write_plot(DEMO_LINES))
    array = run.to_numpy()
    assert (array.shape, array.dtype) == ((2, 3), numpy.float32)
    assert array.astype(float).T.tolist() == DEMO_COLUMNS
    frame = run.to_pandas()
    assert list(frame.columns) == ["TIME", "PRESSURE", "LEVEL"]
    assert all(str(dtype) == "float32" for dtype in frame.dtypes)
    assert frame["LEVEL"].astype(float).tolist() == DEMO_COLUMNS[2]


@pytest.mark.parametrize("lines, shape", [
    (["0"], (0, 0)),
    (["t 2", "A", "B"], (0, 2)),
])
def test_runs_without_steps_or_parameters(write_plot, lines, shape):
    pytest.importorskip("numpy")
    run = talvor.read(write_plot(lines))
    assert run.steps == 0
    assert run.to_numpy().shape == shape


# ------------------------------------------------------------------------------------------------
# Titles and names by the module's whitespace rules

# Unicode's White_Space property: what the module splits tokens at.
WHITESPACE = ["\t", "\x0b", "\x0c", "\r", " ", "\x85", "\xa0", "\u1680",
              *map(chr, range(0x2000, 0x200B)), "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
# Characters str.split() or a careless reader might take for whitespace, which the module keeps.
NOT_WHITESPACE = ["\x00", "\x1c", "\x1d", "\x1e", "\x1f", "\u180e", "\u200b", "\u2060", "\ufeff"]


@pytest.mark.parametrize("character", WHITESPACE + NOT_WHITESPACE,
                         ids=[f"U+{ord(c):04X}" for c in WHITESPACE + NOT_WHITESPACE])
def test_tokens_split_exactly_where_the_module_splits_them(write_plot, character):
    # The count is the first line's last token, so the module itself tells whether the character
    # separated "NAME" from "1"; talvor must agree on the first line and on a name line alike.
    path = write_plot([f"run{character}NAME{character}1", f"  7{character}LEVEL", "b",
                       field("2.5")])
    try:
        columns = quorval.native_read_talvor(path, 12)
    except BaseException as error:
        assert type(error).__name__ == "NativeAbort"
        columns = None
    if character in WHITESPACE:
        assert columns == [[2.5]]
        run = talvor.read(path)
        assert (run.title, run.names, run.columns) == (f"run{character}NAME", ["LEVEL"], columns)
    else:
        assert columns is None
        with pytest.raises(talvor.PlotFileError) as caught:
            talvor.read(path)
        assert caught.value.reason.startswith("The first line should end with the number")


@pytest.mark.parametrize("first_line, title", [
    ("\ufeffTALVOR plot\u3000 \t 1", "\ufeffTALVOR plot"),
    ("  two\xa0\xa0spaces  inside   1  ", "two\xa0\xa0spaces  inside"),
    ("1", ""),
    ("+1", ""),
    ("a\rb 1", "a\rb"),
])
def test_the_title_is_the_first_line_without_its_count_trimmed(write_plot, first_line, title):
    run = talvor.read(write_plot([first_line, "X", "b", field("1")]))
    assert run.title == title
    assert run.names == ["X"]


def test_a_name_is_the_last_token_of_its_line_or_empty(write_plot):
    lines = ["t 4", "  1  TIME", "", "\u3000 \t", "2 A\x1cB\r", "b",
             field("1") + field("2") + field("3") + field("4")]
    run = talvor.read(write_plot(lines, newline="\r\n"))
    assert run.names == ["TIME", "", "", "A\x1cB"]


# ------------------------------------------------------------------------------------------------
# The width, found from the first block

TWELVE = "  1.0000E+00-2.50000E+00"          # two fields of 12 that touch
FIFTEEN = field("1.00000000E+00", 15) + "-2.50000000E+00"  # two fields of 15 that touch
BOTH = "         1.5   "                      # bytes 0-12 and 0-15 both trim to 1.5


@pytest.mark.parametrize("lines, width", [
    (["t 2", "A", "B", "b", TWELVE, "b", TWELVE], 12),
    (["t 2", "A", "B", "b", FIFTEEN], 15),
    (["t 1", "A", "b", "         1.5"], 12),
    (["t 1", "A", "b", field("1.5", 15)], 15),
    # Nothing to tell the width by.
    (["t 2", "A", "B"], 12),
    (["0", "any", "text"], 12),
    ([""], 12),
])
def test_the_width_that_reads_the_first_block(write_plot, lines, width):
    run = talvor.read(write_plot(lines))
    assert run.n_digits == width
    assert run.columns == quorval.native_read_talvor(run.path, width)


@pytest.mark.parametrize("second_line, width", [(field("-1.0", 15), 15),
                                                 (field("-1.0", 12), None)])
def test_every_data_line_of_the_first_block_is_checked(write_plot, second_line, width):
    first = "".join(field(f"{k}.5", 15) for k in range(10))
    path = write_plot(["t 11", *"ABCDEFGHIJK", "b", first, second_line])
    if width is None:
        with pytest.raises(talvor.PlotFileError, match="with neither a field width of 12"):
            talvor.read(path)
    else:
        assert talvor.read(path).columns[10] == [-1.0]


@pytest.mark.parametrize("data_line, found", [
    (BOTH, "with a field width of 12 and with one of 15"),
    ("1.5D+00" + " " * 10, "with neither a field width of 12 nor one of 15"),
    ("  1.0000E+00  1.0000E+00", "with neither a field width of 12 nor one of 15"),
])
def test_an_unclear_width_asks_for_n_digits(write_plot, data_line, found):
    n = 1 if len(data_line) < 20 else 3
    path = write_plot([f"t {n}", *["X"] * n, "b", data_line])
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor.read(path)
    assert caught.value.reason == (f"the first block reads as numbers {found}; give the width "
                                   "as n_digits (--n-digits on the command line)")
    # Placed at the first block's last data line.
    assert str(caught.value) == f"{path}:{n + 3}: {caught.value.reason} (step 1)"


def test_a_given_width_skips_the_detection(write_plot):
    path = write_plot(["t 1", "X", "b", BOTH])
    assert talvor.read(path, n_digits=15).columns == [[1.5]]
    assert talvor.read(path, 12).n_digits == 12


@pytest.mark.parametrize("content, reason", [
    (b"", "Failed ot read line!"),
    (b"t 3 params\nA\n", "The first line should end with the number of parameters:\n't 3 params'"),
    (b"t 2\nA\n", "Failed to read line!"),
    (b"caf\xe9 1\n", 'Failed to read line!: Error { kind: InvalidData, '
                     'message: "stream did not contain valid UTF-8" }'),
    (b"t 1\nA\n b\xff\n  1.0000E+00\n", 'Failed to read line!: Error { kind: InvalidData, '
                                        'message: "stream did not contain valid UTF-8" }'),
    (b"t 11\n" + b"A\n" * 11 + b" b\n" + b"  1.0000E+00" * 10 + b"\n", "Error reading line"),
], ids=["empty", "bad count", "names end", "title not UTF-8", "header not UTF-8",
        "block ends early"])
def test_a_broken_head_is_read_with_12_so_the_module_says_why(write_plot, content, reason):
    path = write_plot(content)
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor.read(path)
    assert caught.value.reason == reason
    assert caught.value.path == path
    assert caught.value.__cause__ is None and caught.value.__context__ is None


def test_a_blank_field_in_the_first_block_is_the_modules_failure_with_a_width_given(write_plot):
    path = write_plot(["t 1", "A", "b", " " * 15])
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor.read(path, 15)
    assert caught.value.reason == "Could not parse line: ParseFloatError { kind: Empty }"


@pytest.mark.parametrize("make_path, reason_start", [
    (lambda tmp: str(tmp / "missing.plt"), "Plot file not found!: Os { code: 2, kind: NotFound"),
    (lambda tmp: str(tmp), "Failed to read line!: Os { code: 21, kind: IsADirectory"),
    (lambda tmp: str(tmp / "a\0b.plt"), "Plot file not found!: Error { kind: InvalidInput"),
])
def test_paths_the_file_system_refuses(tmp_path, make_path, reason_start):
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor.read(make_path(tmp_path))
    assert caught.value.reason.startswith(reason_start)


def test_a_file_name_that_is_not_utf8_is_a_plot_file_error(tmp_path):
    path = os.fsdecode(bytes(tmp_path) + b"/caf\xe9.plt")
    with pytest.raises(talvor.PlotFileError) as caught:
        talvor.read(path)
    assert caught.value.reason == "the file name is not valid UTF-8, which the reader needs"


def test_the_error_is_an_exception_that_survives_pickling(write_plot):
    with pytest.raises(Exception) as caught:
        talvor.read(write_plot(b""))
    copy = pickle.loads(pickle.dumps(caught.value))
    assert (type(copy), copy.path, copy.reason, str(copy)) == (
        talvor.PlotFileError, caught.value.path, "Failed ot read line!", str(caught.value))


def test_a_failure_writes_nothing_on_standard_output_or_error(run_python, write_plot):
    completed = run_python(f"""
        import talvor
        try:
            talvor.read({write_plot(b"")!r})
        except talvor.PlotFileError as error:
            print(error.reason)
        """)
    assert (completed.stdout, completed.stderr) == ("Failed ot read line!\n", "")


def test_read_needs_no_third_party_package(run_python, demo_plot):
    completed = run_python(f"""
        import sys

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in {{"numpy", "pandas", "pyarrow", "matplotlib", "tqdm"}}:
                    raise ImportError(f"{{name}} refused")

        sys.meta_path.insert(0, Refuse())
        import talvor
        run = talvor.read({demo_plot!r})
        print(run.names, run.columns[1])
        try:
            run.to_numpy()
        except ImportError as error:
            print(error)
        """)
    assert completed.stdout.splitlines() == [
        "['TIME', 'PRESSURE', 'LEVEL'] [101300.0, -101250.0]",
        "this part of talvor needs numpy, which is not installed; "
        "install it with: pip install 'quorval[tools]'",
    ]


# ------------------------------------------------------------------------------------------------
# Inputs read once: pipes, FIFOs and standard input


@pytest.mark.parametrize("n_digits", [[], ["--n-digits", "15"]], ids=["found", "given"])
@pytest.mark.parametrize("kind", ["stdin", "fifo"])
def test_a_pipe_a_fifo_and_standard_input_read_as_the_file_does(write_plot, tmp_path, kind,
                                                                n_digits):
    # Several blocks beyond the reader's buffer, so that the stream is read in many pieces; the
    # width, when not given, is found from the first block as it streams past.
    names = [f"P{j}" for j in range(23)]
    block = [" step", *["".join(field(f"{j}.5E+0{j % 7}", 15) for j in range(k, min(k + 10, 23)))
                        for k in range(0, 23, 10)]]
    content = "\n".join([f"streamed run {len(names)}", *names, *block * 400]) + "\n"
    path = write_plot(content)
    expected = subprocess.run([*CLI, "info", "--json", *n_digits, path], capture_output=True,
                              env=clean_environment(), check=True).stdout
    if kind == "stdin":
        completed = subprocess.run([*CLI, "info", "--json", *n_digits, "/dev/stdin"],
                                   input=content.encode(), capture_output=True,
                                   env=clean_environment(), timeout=CHILD_TIMEOUT)
        shown = "/dev/stdin"
    else:
        fifo = tmp_path / "stream.plt"
        os.mkfifo(fifo)
        info = subprocess.Popen([*CLI, "info", "--json", *n_digits, str(fifo)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=clean_environment())
        with open(fifo, "wb") as stream:  # opens once the reader has
            stream.write(content.encode())
        stdout, stderr = info.communicate(timeout=CHILD_TIMEOUT)
        completed = subprocess.CompletedProcess(info.args, info.returncode, stdout, stderr)
        shown = str(fifo)
    assert (completed.returncode, completed.stderr) == (0, b"")
    assert completed.stdout == expected.replace(path.encode(), shown.encode())


def test_a_fifo_read_on_another_thread_waits_for_its_writer(run_python, tmp_path):
    # Opened without waiting, the FIFO is still waited for: read before a writer came, it would
    # seem to end at once.
    fifo = tmp_path / "later.plt"
    completed = run_python(f"""
        import os, threading
        import talvor
        os.mkfifo({str(fifo)!r})
        runs = []
        reader = threading.Thread(target=lambda: runs.append(talvor.read({str(fifo)!r})))
        reader.start()
        while not any(os.path.realpath(f"/proc/self/fd/{{fd}}") == {str(fifo)!r}
                      for fd in os.listdir("/proc/self/fd")):
            pass  # until the reader holds it open
        with open({str(fifo)!r}, "w") as stream:
            stream.write({chr(10).join(DEMO_LINES) + chr(10)!r})
        reader.join()
        print(runs[0].names, runs[0].columns == {DEMO_COLUMNS!r})
        """)
    assert completed.stdout == "['TIME', 'PRESSURE', 'LEVEL'] True\n"
