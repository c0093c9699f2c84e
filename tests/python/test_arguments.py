import pathlib

import pytest

import quorval
from conftest import DEMO_COLUMNS

# A path that would fail in the reader: an argument error must come first, so seeing the argument
# error proves that no file was opened.
MISSING = "/nonexistent/quorval/plot.plt"
read = quorval.native_read_talvor


class Index:
    def __init__(self, result):
        self.result = result

    def __index__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class TypeErrorSubclass(TypeError):
    pass


class PathSubclass(str):
    pass


class IntSubclass(int):
    pass


class Outer:
    class Inner:
        pass


def not_str_message(type_name):
    return f"argument 'file_path': '{type_name}' object is not an instance of 'str'"


MISSING_BOTH = ("native_read_talvor() missing 2 required positional arguments: "
                "'file_path' and 'n_digits'")
MISSING_N_DIGITS = "native_read_talvor() missing 1 required positional argument: 'n_digits'"
MISSING_FILE_PATH = "native_read_talvor() missing 1 required positional argument: 'file_path'"
TOO_MANY = "native_read_talvor() takes 2 positional arguments but {} were given"
UNEXPECTED = "native_read_talvor() got an unexpected keyword argument '{}'"
MULTIPLE = "native_read_talvor() got multiple values for argument '{}'"
OUT_OF_RANGE = "out of range integral type conversion attempted"

# (id, positional arguments, keyword arguments, exception type, exact message)
REJECTED = [
    ("no arguments", (), {}, TypeError, MISSING_BOTH),
    ("path only", (MISSING,), {}, TypeError, MISSING_N_DIGITS),
    ("path by keyword only", (), {"file_path": MISSING}, TypeError, MISSING_N_DIGITS),
    ("width by keyword only", (), {"n_digits": 12}, TypeError, MISSING_FILE_PATH),
    ("three positional", (MISSING, 12, 3), {}, TypeError, TOO_MANY.format(3)),
    ("five positional", (MISSING, 12, 3, 4, 5), {}, TypeError, TOO_MANY.format(5)),
    ("three positional and a keyword", (MISSING, 12, 3), {"n_digits": 12}, TypeError,
     TOO_MANY.format(3)),
    ("three positional and an unknown keyword", (MISSING, 12, 3), {"width": 1}, TypeError,
     TOO_MANY.format(3)),
    ("width twice", (MISSING, 12), {"n_digits": 12}, TypeError, MULTIPLE.format("n_digits")),
    ("path twice", (MISSING,), {"file_path": MISSING}, TypeError, MULTIPLE.format("file_path")),
    ("unknown keyword", (MISSING, 12), {"width": 12}, TypeError, UNEXPECTED.format("width")),
    ("unknown keyword before missing", (), {"width": 12}, TypeError, UNEXPECTED.format("width")),
    ("keywords in the order given, unknown first", (MISSING, 12), {"bogus": 1, "n_digits": 3},
     TypeError, UNEXPECTED.format("bogus")),
    ("keywords in the order given, repeated first", (MISSING, 12), {"n_digits": 3, "bogus": 1},
     TypeError, MULTIPLE.format("n_digits")),
    ("keyword names compared exactly", (MISSING,), {"N_DIGITS": 12}, TypeError,
     UNEXPECTED.format("N_DIGITS")),
    ("path None", (None, 12), {}, TypeError,
     "argument 'file_path': 'None' is not an instance of 'str'"),
    ("path bytes", (MISSING.encode(), 12), {}, TypeError, not_str_message("bytes")),
    ("path object", (pathlib.Path(MISSING), 12), {}, TypeError,
     not_str_message(type(pathlib.Path(MISSING)).__qualname__)),
    ("path int", (3, 12), {}, TypeError, not_str_message("int")),
    ("path of a nested class", (Outer.Inner(), 12), {}, TypeError,
     not_str_message("Outer.Inner")),
    ("bad path wins over bad width", (b"x", 12.0), {}, TypeError, not_str_message("bytes")),
    ("bad path by keyword wins over bad width", (), {"n_digits": None, "file_path": None},
     TypeError, "argument 'file_path': 'None' is not an instance of 'str'"),
    ("width float", (MISSING, 12.0), {}, TypeError,
     "argument 'n_digits': 'float' object cannot be interpreted as an integer"),
    ("width str", (MISSING, "12"), {}, TypeError,
     "argument 'n_digits': 'str' object cannot be interpreted as an integer"),
    ("width None", (MISSING, None), {}, TypeError,
     "argument 'n_digits': 'NoneType' object cannot be interpreted as an integer"),
    ("index raises TypeError", (MISSING, Index(TypeError("no width here"))), {}, TypeError,
     "argument 'n_digits': no width here"),
    ("index returns a str", (MISSING, Index("12")), {}, TypeError,
     "argument 'n_digits': __index__ returned non-int (type str)"),
    ("index raises a TypeError subclass", (MISSING, Index(TypeErrorSubclass("kept as it is"))),
     {}, TypeErrorSubclass, "kept as it is"),
    ("index raises ValueError", (MISSING, Index(ValueError("kept as well"))), {}, ValueError,
     "kept as well"),
    ("width 2**32", (MISSING, 2**32), {}, OverflowError, OUT_OF_RANGE),
    ("width 2**64 - 1", (MISSING, 2**64 - 1), {}, OverflowError, OUT_OF_RANGE),
    ("index gives 2**32", (MISSING, Index(2**32)), {}, OverflowError, OUT_OF_RANGE),
]


@pytest.mark.parametrize("args, kwargs, exception, message",
                         [case[1:] for case in REJECTED], ids=[case[0] for case in REJECTED])
def test_rejected_arguments(args, kwargs, exception, message):
    with pytest.raises(BaseException) as caught:
        read(*args, **kwargs)
    assert type(caught.value) is exception
    assert str(caught.value) == message


@pytest.mark.parametrize("width", [-1, -(2**70), 2**64, 2**100, Index(-1)],
                         ids=["-1", "-2**70", "2**64", "2**100", "index gives -1"])
def test_width_beyond_unsigned_64_bits_keeps_the_interpreters_overflow_error(width):
    with pytest.raises(OverflowError) as caught:
        read(MISSING, width)
    assert type(caught.value) is OverflowError
    assert not str(caught.value).startswith("argument")
    assert str(caught.value) != OUT_OF_RANGE


def test_path_with_a_lone_surrogate_keeps_the_encoding_error():
    path = "/tmp/quorval-\udcff.plt"
    with pytest.raises(UnicodeEncodeError) as expected:
        path.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as caught:
        read(path, 12)
    assert str(caught.value) == str(expected.value)


def test_keyword_without_utf8_form_is_shown_with_replacement_characters():
    with pytest.raises(TypeError) as caught:
        read(MISSING, 12, **{"w\udcffidth": 1})
    message = str(caught.value)
    assert message.startswith("native_read_talvor() got an unexpected keyword argument 'w\ufffd")
    assert message.endswith("idth'")
    message.encode("utf-8")  # nothing left that cannot be encoded


def test_prefixed_type_error_keeps_the_cause_of_the_replaced_one():
    root = ValueError("root cause")

    class CausedIndex:
        def __index__(self):
            raise TypeError("with a cause") from root

    with pytest.raises(TypeError) as caught:
        read(MISSING, CausedIndex())
    assert str(caught.value) == "argument 'n_digits': with a cause"
    assert caught.value.__cause__ is root


def test_prefixed_type_error_without_cause_has_none():
    with pytest.raises(TypeError) as caught:
        read(MISSING, 1.5)
    assert caught.value.__cause__ is None


@pytest.mark.parametrize("call", [
    lambda path: read(path, 12),
    lambda path: read(path, n_digits=12),
    lambda path: read(file_path=path, n_digits=12),
    lambda path: read(n_digits=12, file_path=path),
    lambda path: read(PathSubclass(path), 12),
    lambda path: read(path, IntSubclass(12)),
    lambda path: read(path, Index(12)),
], ids=["positional", "width by keyword", "both by keyword", "keywords reversed",
        "str subclass", "int subclass", "__index__"])
def test_accepted_forms_give_the_same_columns(demo_plot, call):
    assert call(demo_plot) == DEMO_COLUMNS


def test_true_reads_with_width_1(write_plot):
    path = write_plot(["3", "A", "B", "C", "block", "123"])
    assert read(path, True) == [[1.0], [2.0], [3.0]]


def test_largest_width_is_accepted(write_plot):
    path = write_plot(["3", "A", "B", "C"])
    assert read(path, 2**32 - 1) == [[], [], []]


def test_path_with_nul_passes_conversion_and_fails_in_the_reader(abort_of):
    error = abort_of("/tmp/with\0nul.plt", 12)
    assert str(error) == ('Plot file not found!: Error { kind: InvalidInput, message: '
                          '"file name contained an unexpected NUL byte" }')
