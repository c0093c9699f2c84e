"""talvor.read against the module on random heads: titles, names and counts in whitespace of
every kind, CR line ends, and first blocks that read with a field width of 12, of 15, of both or
of neither. The module is the judge of the counts, the steps, the values and which widths read;
the title and names are worked out here from the lines by the module's whitespace rules."""

import struct

import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st

import quorval
import talvor

# Unicode's White_Space property, written out from its table: the reader's whitespace.
WHITESPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
assert len(WHITESPACE) == 25
# Characters that look like separators and are not: the information separators, zero widths,
# the byte-order mark, NUL, and characters of two to four bytes.
NOT_WHITESPACE = "\x1c\x1d\x1e\x1f\u180e\u200b\u2060\ufeff\x00\x7fé€\U0001f600"
INSIDE_A_LINE = WHITESPACE.replace("\n", "")

spaces = st.text(st.sampled_from(INSIDE_A_LINE), max_size=4)
tokens = st.text(st.sampled_from(NOT_WHITESPACE + "AZaz09._-+"), min_size=1, max_size=6)


@st.composite
def texts(draw, max_tokens=4):
    """A line of tokens, separated, led and followed by any whitespace."""
    words = draw(st.lists(tokens, max_size=max_tokens))
    return draw(spaces) + "".join(word + draw(spaces) for word in words)


@st.composite
def count_tokens(draw, count):
    # Leading zeros and a plus sign are a count too; rarely, a trailing character that is no
    # separator spoils the count.
    text = draw(st.sampled_from(["{}", "+{}", "00{}"])).format(count)
    return text + draw(st.sampled_from(["", "", "", "", "", "", "\x1f", "\ufeff"]))


NUMBERS = ["1", "-2.5", "3.0E+00", "-1.01250E+05", "nan", "-inf", ".5", "7.", "0.1"]


@st.composite
def fields(draw, width):
    """One field of that width: a number right-justified, touching its neighbour or not."""
    number = draw(st.sampled_from(NUMBERS))
    return draw(st.sampled_from(" \t\x0b\x0c")) * (width - len(number)) + number


@st.composite
def first_blocks(draw, count):
    """The data lines of a block, shaped to read with 12, with 15, with both, or anyhow."""
    shape = draw(st.sampled_from([12, 15, "both", "free"]))
    lines = []
    for start in range(0, count, 10):
        k = min(10, count - start)
        if shape == "both":
            # A number that lies inside the first 12 bytes, with blanks to byte 15, reads with
            # both widths when it is the only field; more fields read as one at neither.
            line = " " * 10 + draw(st.sampled_from(["1", "-2", "77"])).rjust(2) + " " * 3
            line += "".join(draw(fields(15)) for _ in range(k - 1))
        elif shape == "free":
            line = "".join(draw(fields(draw(st.sampled_from([12, 15])))) for _ in range(k))
        else:
            line = "".join(draw(fields(shape)) for _ in range(k))
        lines.append(line + draw(texts(max_tokens=1)))
    return lines


@st.composite
def plot_files(draw):
    """The lines of a plot file, its title and names as the module's rules give them, and the
    line ends to join them with."""
    count = draw(st.integers(0, 12))
    title = draw(texts())
    first = title + draw(st.sampled_from(INSIDE_A_LINE)) + draw(count_tokens(count)) + draw(spaces)
    if count == 0 and draw(st.booleans()):
        first = draw(spaces)  # a first line without a token declares no parameters
    names = [draw(texts(max_tokens=3)) for _ in range(count)]
    lines = [first, *names]
    block = draw(first_blocks(count))
    for step in range(draw(st.integers(0, 3))):
        # Every block like the first, so that the module reads the file with a width exactly
        # when the first block reads with it.
        lines += [draw(texts()), *block]
    ends = [draw(st.sampled_from(["\n", "\r\n"])) for _ in lines]
    if lines and draw(st.booleans()):
        ends[-1] = ""
    return "".join(line + end for line, end in zip(lines, ends))


def split_tokens(text):
    """The tokens with their positions, at the 25 whitespace code points and nowhere else."""
    found, start = [], None
    for position, character in enumerate(text + " "):
        if character in WHITESPACE:
            if start is not None:
                found.append((start, text[start:position]))
            start = None
        elif start is None:
            start = position
    return found


def line_texts(content):
    """The lines as the reader takes them: cut at LF, one CR before it dropped."""
    *ended, last = content.split("\n")
    return [line[:-1] if line.endswith("\r") else line for line in ended] + ([last] if last else [])


def expected_head(content, count):
    lines = line_texts(content)[:1 + count]
    first = split_tokens(lines[0])
    title = lines[0][:first[-1][0]].strip(WHITESPACE) if first else ""
    names = [(split_tokens(line) or [(0, "")])[-1][1] for line in lines[1:]]
    return title, names


def head_fault(reason):
    """Whether the module's reason is for a head that cannot be read: an empty file, a count that
    is none, a name line missing."""
    return (reason in ("Failed ot read line!", "Failed to read line!")
            or reason.startswith("The first line should end with the number of parameters"))


def module_read(path, width):
    """The module's columns, or its abort text."""
    try:
        return quorval.native_read_talvor(path, width)
    except BaseException as abort:
        if type(abort).__name__ != "NativeAbort":
            raise
        return abort.args[0]


def exact(columns):
    return [[struct.pack("<d", value) for value in column] for column in columns]


def assert_reads_like_the_module(run, columns, width, content):
    title, names = expected_head(content, len(columns))
    assert (run.n_digits, exact(run.columns)) == (width, exact(columns))
    assert run.steps == (len(columns[0]) if columns else 0)
    assert (run.title, run.names) == (title, names)


@pytest.fixture(scope="module")
def plot_path(tmp_path_factory):
    return str(tmp_path_factory.mktemp("heads") / "head.plt")


@settings(max_examples=150)
@given(content=plot_files())
def test_read_agrees_with_the_module_on_random_heads(plot_path, content):
    with open(plot_path, "w", encoding="utf-8", newline="") as stream:
        stream.write(content)
    results = {width: module_read(plot_path, width) for width in (12, 15)}
    readable = [width for width, result in results.items() if isinstance(result, list)]
    event(f"widths that read: {readable}")
    for width, result in results.items():
        try:
            run = talvor.read(plot_path, width)
        except talvor.PlotFileError as error:
            assert error.reason == result
        else:
            assert_reads_like_the_module(run, result, width, content)
    try:
        run = talvor.read(plot_path)
    except talvor.PlotFileError as error:
        if len(readable) == 1:
            raise
        if readable:
            assert "with a field width of 12 and with one of 15" in error.reason
        elif head_fault(results[12]):
            # A head that cannot be read is read with 12, for the module's own reason.
            assert error.reason == results[12]
        else:
            assert "with neither a field width of 12 nor one of 15" in error.reason
        return
    width = run.n_digits
    assert width in readable
    if len(readable) == 2:
        # Both widths read only where there is no field to tell them by.
        assert run.steps == 0 or not run.names
        assert width == 12
    assert_reads_like_the_module(run, results[width], width, content)
