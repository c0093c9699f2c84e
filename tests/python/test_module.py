import importlib
import inspect
import sys

import pytest

import quorval
from conftest import DEMO_COLUMNS


def test_module_holds_the_function_and_all_only():
    assert quorval.__all__ == ["native_read_talvor"]
    assert type(quorval.__all__) is list
    assert quorval.__doc__ == ""
    own = set(vars(quorval)) - {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                                "__file__"}
    assert own == {"native_read_talvor", "__all__"}


def test_function_identity():
    function = quorval.native_read_talvor
    assert function.__name__ == "native_read_talvor"
    assert function.__qualname__ == "native_read_talvor"
    assert function.__module__ == quorval.__name__ == "quorval"
    assert function.__self__ is None
    assert type(function).__name__ == "builtin_function_or_method"


def test_signature_from_the_documentation_header():
    function = quorval.native_read_talvor
    assert function.__text_signature__ == "(file_path, n_digits)"
    parameters = list(inspect.signature(function).parameters.values())
    assert [p.name for p in parameters] == ["file_path", "n_digits"]
    for parameter in parameters:
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


def test_function_documentation():
    doc = quorval.native_read_talvor.__doc__
    assert doc.startswith("# Reads in the talvor file.\n")
    assert doc.endswith("    the data stored in a vector of columns/vectors.\n")
    assert not doc.endswith("\n\n")
    lines = doc.split("\n")[:-1]
    # 27 lines in the definition, of which the interpreter keeps all after the 3-line header.
    assert len(lines) == 24
    assert "1. 6 digits of percision, n_digits=12" in lines
    assert "1. 9 digits of precision, n_digits=15" in lines
    assert lines[lines.index("Parameters") + 1] == "----------"
    assert lines[lines.index("Returns") + 1] == "-------"
    assert lines[lines.index("Parameters") + 2].startswith("file_path: ")
    assert lines[lines.index("Parameters") + 3] == "    the file path"
    assert lines[lines.index("Parameters") + 4].startswith("n_digits: ")
    assert lines[lines.index("Parameters") + 5] == "    the width of a datafield"
    assert lines[lines.index("Returns") + 2].startswith("all_data: ")


def test_reimport_makes_new_objects_and_the_old_function_keeps_working(demo_plot):
    old_module = sys.modules.pop("quorval")
    try:
        new_module = importlib.import_module("quorval")
        assert new_module is not old_module
        assert new_module.native_read_talvor is not old_module.native_read_talvor
        assert new_module.__all__ is not old_module.__all__
        assert new_module.__all__ == ["native_read_talvor"]
        assert old_module.native_read_talvor(demo_plot, 12) == DEMO_COLUMNS
        assert new_module.native_read_talvor(demo_plot, 12) == DEMO_COLUMNS
    finally:
        sys.modules["quorval"] = old_module


def test_native_abort_class(abort_of):
    error = abort_of("/nonexistent/quorval/plot.plt", 12)
    cls = type(error)
    assert cls.__name__ == "NativeAbort"
    assert cls.__module__ == "quorval"
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert "BaseException" in cls.__doc__
    assert not hasattr(quorval, "NativeAbort")
    assert "NativeAbort" not in quorval.__all__
    assert len(error.args) == 1 and isinstance(error.args[0], str)
    assert str(error) == error.args[0]
    # One class for the life of the process.
    assert type(abort_of("/nonexistent/quorval/other.plt", 15)) is cls


def test_native_abort_passes_an_exception_handler(abort_of):
    with pytest.raises(BaseException) as caught:
        try:
            quorval.native_read_talvor("/nonexistent/quorval/plot.plt", 12)
        except Exception:  # must not catch it
            pytest.fail("a handler for Exception caught the NativeAbort")
    assert type(caught.value).__name__ == "NativeAbort"


def test_import_creates_no_output(run_python):
    result = run_python("import quorval")
    assert result.stdout == "" and result.stderr == ""
