"""The module against a pure-Python model of the reading rules, on random plot files: valid ones
and ones broken a little (a byte changed, a line dropped or doubled, a CR added, a multi-byte
character on a field boundary, bytes that are not UTF-8, a cut-off end, another width). Both must
give the same columns, bit for bit, or the same abort text.

The model is written from the rules, not from the C++ code: lines come from bytes.split, UTF-8 is
judged by Python's own strict decoder, numbers are rounded from their exact Fraction to binary32
by hand (struct-packing float(text) would round twice)."""

import re
import struct
import unicodedata
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorval

WHITESPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)]
    + [" ", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)
assert len(WHITESPACE) == 25

INVALID_UTF8 = 'Failed to read line!: Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }'
LARGEST_COUNT = 2**32 - 1
SHOWN_LINE_LIMIT = 256


class Abort(Exception):
    """The model's abort, carrying the text the module's NativeAbort must carry."""


# ------------------------------------------------------------------------------------------------
# The model


def model_lines(data):
    """The lines of `data` as (text or None for the invalid-data error) in reading order."""
    pieces = data.split(b"\n")
    terminated = [piece + b"\n" for piece in pieces[:-1]]
    if pieces[-1]:
        terminated.append(pieces[-1])
    for raw in terminated:
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            yield None
            continue
        if raw.endswith(b"\n"):
            raw = raw[:-1]
            if raw.endswith(b"\r"):
                raw = raw[:-1]
        yield raw


def tokens(line):
    return [token for token in re.split("[" + re.escape("".join(WHITESPACE)) + "]+", line) if token]


def trim(text):
    start, end = 0, len(text)
    while start < end and text[start] in WHITESPACE:
        start += 1
    while end > start and text[end - 1] in WHITESPACE:
        end -= 1
    return text[start:end]


def count_of(token):
    if not re.fullmatch(r"\+?[0-9]+", token, re.ASCII):
        return None
    value = int(token.lstrip("+"))
    return value if value <= LARGEST_COUNT else None


NUMBER = re.compile(
    r"([+-]?)(?:(?:([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?[0-9]+))?)|(inf|infinity|nan))",
    re.ASCII | re.IGNORECASE,
)


def binary32_bits(magnitude):
    """Bits of the binary32 nearest to the non-negative Fraction `magnitude`, ties to even."""
    if magnitude == 0:
        return 0
    e = magnitude.numerator.bit_length() - magnitude.denominator.bit_length()
    if Fraction(2) ** e > magnitude:
        e -= 1
    if e >= 128:
        return 0x7F800000
    exponent = max(e, -126)
    scaled = magnitude * Fraction(2) ** (23 - exponent)
    significand = scaled.numerator // scaled.denominator
    remainder = scaled - significand
    if remainder > Fraction(1, 2) or (remainder == Fraction(1, 2) and significand % 2 == 1):
        significand += 1
    if significand == 2**24:
        significand, exponent = 2**23, exponent + 1
    if exponent >= 128:
        return 0x7F800000
    if significand < 2**23:
        return significand  # subnormal
    return (exponent + 127) << 23 | (significand - 2**23)


def float_bits(text):
    """The binary32 bits of a field's trimmed text, or the ParseFloatError kind as a str."""
    if text == "":
        return "Empty"
    match = NUMBER.fullmatch(text)
    if not match:
        return "Invalid"
    sign, whole, fraction, exponent, word = match.groups()
    sign_bit = 0x80000000 if sign == "-" else 0
    if word:
        return sign_bit | (0x7FC00000 if word.lower() == "nan" else 0x7F800000)
    whole, fraction = whole or "", fraction or ""
    if not (whole + fraction):
        return "Invalid"
    digits = (whole + fraction).lstrip("0")
    if not digits:
        return sign_bit
    # An exponent past a million means the same as the exact one for mantissas this short.
    scale = max(-(10**6), min(10**6, int(exponent or "0"))) - len(fraction)
    if len(digits) - 1 + scale >= 39:
        return sign_bit | 0x7F800000
    if len(digits) + scale <= -46:
        return sign_bit
    return sign_bit | binary32_bits(Fraction(int(digits)) * Fraction(10) ** scale)


def is_boundary(line, offset):
    return offset == 0 or offset == len(line) or (offset < len(line) and line[offset] & 0xC0 != 0x80)


def shown(line):
    if len(line) <= SHOWN_LINE_LIMIT:
        return line.decode(), ""
    cut = SHOWN_LINE_LIMIT
    while not is_boundary(line, cut):
        cut -= 1
    return line[:cut].decode(), "[...]"


def range_message(line, start, end):
    text, ellipsis = shown(line)
    if start > len(line) or end > len(line):
        offset = start if start > len(line) else end
        return f"byte index {offset} is out of bounds of `{text}`{ellipsis}"
    offset = start if not is_boundary(line, start) else end
    first = offset
    while line[first] & 0xC0 == 0x80:
        first -= 1
    last = offset
    while last < len(line) and line[last] & 0xC0 == 0x80:
        last += 1
    char = line[first:last].decode()
    if unicodedata.category(char) in ("Mn", "Me") or not char.isprintable():
        char = "\\u{%x}" % ord(char)
    return (
        f"byte index {offset} is not a char boundary; it is inside '{char}' (bytes {first}..{last}) "
        f"of `{text}`{ellipsis}"
    )


def field_bits(line, k, width):
    start, end = k * width, (k + 1) * width
    if start > len(line) or end > len(line) or not is_boundary(line, start) or not is_boundary(line, end):
        raise Abort(range_message(line, start, end))
    bits = float_bits(trim(line[start:end].decode()))
    if isinstance(bits, str):
        raise Abort(f"Could not parse line: ParseFloatError {{ kind: {bits} }}")
    return bits


def model_read(data, width):
    """The columns as lists of binary32 bits, or raises Abort with the abort text."""
    lines = model_lines(data)

    def take(at_end, unreadable=INVALID_UTF8):
        line = next(lines, False)
        if line is False:
            if at_end is None:
                return None
            raise Abort(at_end)
        if line is None:
            raise Abort(unreadable)
        return line

    first = take("Failed ot read line!").decode()
    found = tokens(first)
    count = 0
    if found:
        count = count_of(found[-1])
        if count is None:
            raise Abort(f"The first line should end with the number of parameters:\n'{first}'")
    for _ in range(count):
        take("Failed to read line!")
    columns = [[] for _ in range(count)]
    while take(None) is not None:
        for j in range(count):
            if j % 10 == 0:
                line = take("Error reading line")
            columns[j].append(field_bits(line, j % 10, width))
    return columns


# ------------------------------------------------------------------------------------------------
# Random plot files

PAD = st.sampled_from([" "] * 12 + ["\t", "\xa0", "\u3000"])
MULTI_BYTE = st.sampled_from(["é", "日", "😀", "\xa0", "\u3000", "\u0301", "\u200b", "\ufeff", "ß"])
DIGITS = st.text("0123456789", min_size=1, max_size=12)


@st.composite
def decimal_text(draw):
    sign = draw(st.sampled_from(["", "+", "-"]))
    whole = draw(DIGITS)
    mantissa = draw(st.sampled_from([whole, whole + ".", whole + "." + draw(DIGITS), "." + whole]))
    exponent = ""
    if draw(st.booleans()):
        exponent = draw(st.sampled_from("eE")) + draw(st.sampled_from(["", "+", "-"])) + draw(DIGITS)
    return sign + mantissa + exponent


@st.composite
def number_text(draw, width, valid):
    """A field's number: the writer's own d.dddE+dd shape mostly, other decimals and the special
    words sometimes, and, unless `valid`, near misses and arbitrary text. A valid field's text
    fits its width where the writer's shape can."""
    kind = draw(st.integers(0, 9 if valid else 13))
    text = draw(writer_text(width)) if kind <= 5 else draw(other_text(kind))
    if valid and len(text.encode()) > width >= 8:
        text = draw(writer_text(width))
    return text


@st.composite
def writer_text(draw, width):
    value = draw(st.floats(allow_nan=False, allow_infinity=False, width=32))
    return f"{value:.{draw(st.integers(1, max(1, width - 7)))}E}"


@st.composite
def other_text(draw, kind):
    if kind <= 8:
        return draw(decimal_text())
    if kind == 9:
        return draw(st.sampled_from(["inf", "-Infinity", "NaN", "-nan", "+INF", "16777217", "1e-45"]))
    if kind == 10:
        return draw(st.sampled_from(["1.5D+00", "0x1A", "1,5", "e5", "1e+", ".", "--1", "nan(1)", "\uff11"]))
    if kind <= 12:
        # A decimal with one character dropped: often still a number, sometimes not.
        text = draw(decimal_text())
        i = draw(st.integers(0, len(text) - 1))
        return text[:i] + text[i + 1 :]
    return draw(st.text(st.characters(codec="utf-8", exclude_characters="\n"), max_size=6))


@st.composite
def padding(draw, size):
    """`size` bytes of whitespace, mostly spaces."""
    pad = ""
    while len(pad.encode()) < size:
        char = draw(PAD)
        pad += char if len(pad.encode()) + len(char.encode()) <= size else " "
    return pad


@st.composite
def field(draw, width, valid):
    text = draw(number_text(width, valid))
    left = draw(padding(max(0, width - len(text.encode()))))
    # Mostly right-aligned, the way the writer does it; sometimes padded on the right too.
    if draw(st.integers(0, 4)) == 0 and left:
        cut = draw(st.integers(0, len(left)))
        return left[:cut] + text + left[cut:]
    return left + text


@st.composite
def plot_file(draw):
    width = draw(st.sampled_from([12] * 4 + [15] * 3 + [0, 1, 5, 20]))
    count = draw(st.integers(0, 23))
    valid = draw(st.integers(0, 3)) > 0
    blocks = draw(st.integers(0, 3))
    lines = [draw(st.sampled_from(["TALVOR plot file ", "", "run\t", "x "])) + str(count)]
    lines += [f"{i + 1:4d}  NAME{i}" for i in range(count)]
    for block in range(blocks):
        lines.append(f" TIME STEP {block + 1}")
        for first in range(0, count, 10):
            on_line = min(10, count - first)
            line = "".join(draw(field(width, valid)) for _ in range(on_line))
            lines.append(line + draw(st.sampled_from(["", "", "  trailing", "  9.9E+99"])))
    newline = draw(st.sampled_from(["\n", "\n", "\r\n"]))
    text = newline.join(lines) + (newline if draw(st.booleans()) or not lines else "")
    return bytearray(text.encode()), width


def broken(draw, data, width):
    """Applies one small damage, or none."""
    damage = draw(st.integers(0, 10))
    lines = data.split(b"\n")
    if damage == 0 and data:
        i = draw(st.integers(0, len(data) - 1))
        data[i : i + 1] = draw(st.sampled_from([b"0", b"7", b"x", b"-", b".", b" ", b"E"]))
    elif damage == 1 and len(lines) > 1:
        del lines[draw(st.integers(0, len(lines) - 1))]
        data = bytearray(b"\n".join(lines))
    elif damage == 2 and lines:
        i = draw(st.integers(0, len(lines) - 1))
        lines.insert(i, lines[i])
        data = bytearray(b"\n".join(lines))
    elif damage == 3:
        data[draw(st.integers(0, len(data))) : 0] = b"\r"
    elif damage == 4 and len(lines) > 1 and width > 0:
        # A multi-byte character across a field boundary of some line.
        i = draw(st.integers(1, len(lines) - 1))
        at = min(len(lines[i]), width * draw(st.integers(1, 10)) - draw(st.integers(0, 2)))
        lines[i] = lines[i][: max(0, at)] + draw(MULTI_BYTE).encode() + lines[i][max(0, at) :]
        data = bytearray(b"\n".join(lines))
    elif damage == 5:
        data[draw(st.integers(0, len(data))) : 0] = draw(st.sampled_from([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\x80"]))
    elif damage == 6 and data:
        del data[draw(st.integers(0, len(data) - 1)) :]
    elif damage == 7:
        width = draw(st.sampled_from([width - 1, width + 1, 12, 15])) % 2**32
    return bytes(data), width


def columns_bits(columns):
    return [[struct.unpack("<I", struct.pack("<f", value))[0] for value in column] for column in columns]


@pytest.fixture(scope="module")
def plot_path(tmp_path_factory):
    return str(tmp_path_factory.mktemp("differential") / "plot.plt")


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_module_agrees_with_the_model(plot_path, data):
    content, width = data.draw(plot_file())
    content, width = broken(data.draw, content, width)
    with open(plot_path, "wb") as plot:
        plot.write(content)
    try:
        expected = model_read(content, width)
    except Abort as abort:
        expected = abort.args[0]
    try:
        got = columns_bits(quorval.native_read_talvor(plot_path, width))
    except BaseException as error:
        assert type(error).__name__ == "NativeAbort", repr(error)
        got = error.args[0]
    assert got == expected


@pytest.mark.parametrize(
    "text, bits",
    [
        ("16777217", 0x4B800000),
        ("16777217.000000000000000000001", 0x4B800001),
        ("340282356779733661637539395458142568447", 0x7F7FFFFF),
        ("340282356779733661637539395458142568448", 0x7F800000),
        ("7e-46", 0),
        ("7.1e-46", 1),
        ("-0.0e5", 0x80000000),
        ("1e99999999999999", 0x7F800000),
        ("-nan", 0xFFC00000),
        ("+.", "Invalid"),
        ("", "Empty"),
    ],
)
def test_the_model_rounds_like_the_rules(text, bits):
    # The model is only worth its agreement if it is right on the cases that decide rounding.
    assert float_bits(text) == bits
