import errno
import os
import struct
from decimal import Decimal

import pytest

import quorval
from conftest import DEMO_COLUMNS, DEMO_LINES

read = quorval.native_read_talvor


def os_error(code, kind):
    return f'Os {{ code: {code}, kind: {kind}, message: "{os.strerror(code)}" }}'


INVALID_UTF8 = 'Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }'
NUL_IN_PATH = ('Error { kind: InvalidInput, message: '
               '"file name contained an unexpected NUL byte" }')


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["LF", "CRLF"])
@pytest.mark.parametrize("final_newline", [True, False], ids=["ended", "unended"])
def test_worked_example(write_plot, newline, final_newline):
    path = write_plot(DEMO_LINES, newline=newline, final_newline=final_newline)
    assert read(path, 12) == DEMO_COLUMNS


def test_values_are_the_exact_32_bit_floats(write_plot):
    path = write_plot(["1", "X", "b", "         0.1", "b", "    -0.0E+00", "b", "     1.0E+39",
                       "b", "         nan", "b", "   1.401E-45"])
    (column,) = read(path, 12)
    assert Decimal(column[0]) == Decimal("0.100000001490116119384765625")
    assert str(column[1]) == "-0.0"
    assert column[2] == float("inf")
    assert column[3] != column[3]
    assert column[4] == f32(1.401e-45) == 2.0**-149
    assert all(type(value) is float for value in column)


def test_result_is_made_anew_on_every_call(demo_plot):
    first, second = read(demo_plot, 12), read(demo_plot, 12)
    assert first == second
    assert first is not second
    assert all(a is not b for a, b in zip(first, second))


@pytest.mark.parametrize("lines, columns", [
    (["0"], []),
    ([""], []),
    (["   \t "], []),
    (["0", "any text", "", "  1.0E+00"], []),
    (["3", "A", "B", "C"], [[], [], []]),
    (["params +3", "A", "B", "C"], [[], [], []]),
    (["1", "", "", "         2.5"], [[2.5]]),
], ids=["zero", "empty first line", "blank first line", "zero with later lines", "no block",
        "plus sign", "empty name and header lines"])
def test_layouts_without_values_or_with_free_text(write_plot, lines, columns):
    assert read(write_plot(lines), 12) == columns


def test_fields_touch_and_the_rest_of_a_data_line_is_ignored(write_plot):
    short = "  1.0000E+01-1.01250E+05  2.4000E+00"
    long = short + "x" * 164
    assert len(long) == 200
    assert read(write_plot(["3", "A", "B", "C", "h", long]), 12) == \
        read(write_plot(["3", "A", "B", "C", "h", short]), 12) == \
        [[10.0], [-101250.0], [f32(2.4)]]


def test_twelve_parameters_take_the_last_two_from_a_second_line(write_plot):
    first = "".join(f"{value:12.4E}" for value in range(12))
    second = f"{100:12.4E}{101:12.4E}"
    columns = read(write_plot(["12"] + [f"P{i}" for i in range(12)] + ["h", first, second]), 12)
    assert columns == [[float(i)] for i in range(10)] + [[100.0], [101.0]]


def test_twenty_three_parameters_width_15(write_plot):
    blocks = []
    for block in range(2):
        values = [block * 1000 + j for j in range(23)]
        blocks.append(f"block {block}")
        for start in range(0, 23, 10):
            blocks.append("".join(f"{v:15.7E}" for v in values[start:start + 10]))
    columns = read(write_plot(["n 23"] + ["name"] * 23 + blocks), 15)
    assert columns == [[float(j), float(1000 + j)] for j in range(23)]


def test_worked_example_read_with_width_15_fails(demo_plot, abort_of):
    assert str(abort_of(demo_plot, 15)) == "Could not parse line: ParseFloatError { kind: Invalid }"


def ascii_line(length):
    return ("0123456789" * (length // 10 + 1))[:length]


LONG_LINE = ascii_line(290)
EACUTE_LINE = "  1.00E+00 \u00e9  2.0E+00  3.0E+00"

# (id, file content, width, exact abort text)
READER_FAILURES = [
    ("empty file", b"", 12, "Failed ot read line!"),
    ("empty file, width 0", b"", 0, "Failed ot read line!"),
    ("invalid UTF-8 in the first line", b"3\xff\n", 12, f"Failed to read line!: {INVALID_UTF8}"),
    ("invalid UTF-8 after a zero count", b"0\nok\n\xc3(\n", 12,
     f"Failed to read line!: {INVALID_UTF8}"),
    ("invalid UTF-8 in a data line", b"1\nA\nh\n   1.0\xff\n", 12,
     f"Failed to read line!: {INVALID_UTF8}"),
    ("count not a number", ["x"], 12,
     "The first line should end with the number of parameters:\n'x'"),
    ("count before words", ["3 params"], 12,
     "The first line should end with the number of parameters:\n'3 params'"),
    ("negative count", ["run -7"], 12,
     "The first line should end with the number of parameters:\n'run -7'"),
    ("count too large", ["4294967296"], 12,
     "The first line should end with the number of parameters:\n'4294967296'"),
    ("missing name line", ["2", "A"], 12, "Failed to read line!"),
    ("missing data line after a blank line", DEMO_LINES[:6] + [""], 12, "Error reading line"),
    ("missing data line after text", DEMO_LINES[:6] + ["trailing"], 12, "Error reading line"),
    ("missing second data line", ["12"] + ["n"] * 12 + ["h", "  1.0E+00" * 10], 9,
     "Error reading line"),
    ("data line one byte short", ["3", "A", "B", "C", "h", ascii_line(35)], 12,
     f"byte index 36 is out of bounds of `{ascii_line(35)}`"),
    ("start beyond the line", ["3", "A", "B", "C", "h", ascii_line(20)], 12,
     f"byte index 24 is out of bounds of `{ascii_line(20)}`"),
    ("long line cut to 256 bytes", ["10"] + ["n"] * 10 + ["h", "  1.0E+00".rjust(30) * 9 + LONG_LINE[:20]],
     30, None),
    ("field end inside a two-byte character", ["3", "A", "B", "C", "h", EACUTE_LINE], 12,
     f"byte index 12 is not a char boundary; it is inside '\u00e9' (bytes 11..13) of "
     f"`{EACUTE_LINE}`"),
    ("largest width", ["3", "A", "B", "C", "h", "   1.0"], 2**32 - 1,
     "byte index 4294967295 is out of bounds of `   1.0`"),
    ("blank field", ["3", "A", "B", "C", "h", "  1.0E+00" + " " * 15 + "  1.0E+00"], 12,
     "Could not parse line: ParseFloatError { kind: Empty }"),
    ("exponent letter D", ["1", "A", "h", "   1.5D+00"], 10,
     "Could not parse line: ParseFloatError { kind: Invalid }"),
    ("width 0", ["1", "A", "h", "1.0"], 0, "Could not parse line: ParseFloatError { kind: Empty }"),
]


@pytest.mark.parametrize("content, width, text", [case[1:] for case in READER_FAILURES],
                         ids=[case[0] for case in READER_FAILURES])
def test_reader_failures(write_plot, abort_of, content, width, text):
    error = abort_of(write_plot(content), width)
    if text is None:  # the long-line case, built below where its parts can be named
        line = "  1.0E+00".rjust(30) * 9 + LONG_LINE[:20]
        text = f"byte index 300 is out of bounds of `{line[:256]}`[...]"
    assert str(error) == text
    assert error.args == (text,)


def test_long_line_is_cut_at_a_character_boundary(write_plot, abort_of):
    # Field 8 pads its value with ideographic spaces (whitespace, three bytes each), one of which
    # covers bytes 254 to 256.
    field_8 = " 1.0E+00" + "\u3000" * 7 + " "
    line = "  1.0E+00".rjust(30) * 8 + field_8 + "x" * 20
    assert len(field_8.encode()) == 30 and len(line.encode()) == 290
    error = abort_of(write_plot(["10"] + ["n"] * 10 + ["h", line]), 30)
    shown = line.encode()[:254].decode()
    assert str(error) == f"byte index 300 is out of bounds of `{shown}`[...]"


def test_missing_file(abort_of, tmp_path):
    text = str(abort_of(str(tmp_path / "absent.plt"), 12))
    assert text == "Plot file not found!: " + os_error(errno.ENOENT, "NotFound")


def test_nul_in_path(abort_of, demo_plot):
    assert str(abort_of(demo_plot + "\0", 12)) == f"Plot file not found!: {NUL_IN_PATH}"


def test_directory_fails_at_the_first_line(abort_of, tmp_path):
    text = str(abort_of(str(tmp_path), 12))
    assert text == "Failed to read line!: " + os_error(errno.EISDIR, "IsADirectory")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file(abort_of, demo_plot):
    os.chmod(demo_plot, 0)
    text = str(abort_of(demo_plot, 12))
    assert text == "Plot file not found!: " + os_error(errno.EACCES, "PermissionDenied")


@pytest.mark.parametrize("first_line, token", [("x", "x"), ("3 params", "params"),
                                               ("run -7", "-7")])
def test_bad_count_prints_its_line_on_standard_output(write_plot, abort_of, capfd, first_line,
                                                      token):
    capfd.readouterr()
    error = abort_of(write_plot([first_line, "A"]), 12)
    out, _ = capfd.readouterr()
    assert out == f"Error: '{token}' is not a valid number of parameters!\n"
    assert str(error) == f"The first line should end with the number of parameters:\n'{first_line}'"


def test_success_writes_nothing(demo_plot, capfd):
    capfd.readouterr()
    read(demo_plot, 12)
    assert capfd.readouterr() == ("", "")


def test_a_call_after_a_failure_reads_normally(write_plot, demo_plot, abort_of):
    abort_of(write_plot(b""), 12)
    abort_of(write_plot(["x"]), 12)
    assert read(demo_plot, 12) == DEMO_COLUMNS
