"""The installed type stub, as type checkers see it: mypy must find it for the extension module, take
a well-typed call and reject a bytes path, and the stub must agree with the module at run time."""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT

pytest.importorskip("mypy", reason="mypy is not installed")

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # Shared, so that the standard library's types are analysed once, not for every script.
    return tmp_path_factory.mktemp("mypy-cache")


@pytest.fixture
def run_mypy(tmp_path, mypy_cache):
    def run(source):
        script = tmp_path / "script.py"
        script.write_text(textwrap.dedent(source), encoding="utf-8")
        # From the script's own directory, so that only the installed environment can supply the
        # stub.
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(mypy_cache),
             script.name],
            cwd=tmp_path, capture_output=True, text=True, timeout=CHILD_TIMEOUT,
        )

    return run


def test_a_typed_call_is_accepted_and_gives_columns_of_floats(run_mypy):
    result = run_mypy("""
        import quorval

        columns: list[list[float]] = quorval.native_read_talvor("sample.plt", 12)
        by_keyword = quorval.native_read_talvor(file_path="sample.plt", n_digits=15)
        reveal_type(by_keyword)
        first: float = columns[0][0]
        """)
    assert result.returncode == 0, result.stdout + result.stderr
    # Older mypy writes the builtins' module before each name.
    revealed = r'Revealed type is "(builtins\.)?list\[(builtins\.)?list\[(builtins\.)?float\]\]"'
    assert re.search(revealed, result.stdout), result.stdout


@pytest.mark.parametrize("call, named", [
    ('quorval.native_read_talvor(b"sample.plt", 12)', 'Argument 1 to "native_read_talvor"'),
    ('quorval.native_read_talvor(file_path=b"sample.plt", n_digits=12)',
     'Argument "file_path" to "native_read_talvor"'),
])
def test_a_bytes_path_is_rejected_naming_the_argument(run_mypy, call, named):
    result = run_mypy(f"""
        import quorval

        {call}
        """)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f'{named} has incompatible type "bytes"; expected "str"  [arg-type]' in result.stdout
    assert "Found 1 error" in result.stdout


def test_mistakes_a_checker_should_catch(run_mypy):
    result = run_mypy("""
        import pathlib
        import quorval

        quorval.native_read_talvor(pathlib.Path("sample.plt"), 12)
        quorval.native_read_talvor("sample.plt", 12.0)
        quorval.native_read_talvor("sample.plt", width=12)
        quorval.NativeAbort
        name: str = quorval.native_read_talvor("sample.plt", 12)[0][0]
        """)
    lines = result.stdout.splitlines()
    expected = [
        ('script.py:5:', '"Path"; expected "str"'),
        ('script.py:6:', '"float"; expected "int"'),
        ('script.py:7:', 'Unexpected keyword argument "width"'),
        ('script.py:8:', 'Module has no attribute "NativeAbort"'),
        ('script.py:9:', 'Incompatible types in assignment (expression has type "float"'),
    ]
    for position, message in expected:
        assert any(line.startswith(position) and message in line for line in lines), result.stdout


def test_the_stub_matches_the_module_at_run_time(tmp_path):
    # stubtest imports the module and compares each name and signature with the stub.
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quorval"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_talvor_calls_are_typed(run_mypy):
    result = run_mypy("""
        import pathlib
        import talvor

        run = talvor.read(pathlib.Path("sample.plt"), n_digits=12)
        reveal_type(run.columns)
        reveal_type(run["PRESSURE"])
        steps: int = run.steps
        try:
            talvor.read("other.plt")
        except talvor.PlotFileError as error:
            reason: str = error.reason
        talvor.read(b"sample.plt")
        """)
    lines = result.stdout.splitlines()
    assert re.search(r'script.py:6: note: Revealed type is "(builtins\.)?list\[(builtins\.)?list\['
                     r'(builtins\.)?float\]\]"', result.stdout), result.stdout
    assert re.search(r'script.py:7: note: Revealed type is '
                     r'"(builtins\.)?list\[(builtins\.)?float\]"', result.stdout), result.stdout
    errors = [line for line in lines if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("script.py:13:"), result.stdout


def test_the_talvor_package_passes_mypy_strict(tmp_path, mypy_cache):
    # With the project's own settings, which name the third-party packages that ship no types.
    config = ROOT / "pyproject.toml"
    if not config.exists():
        pytest.skip("pyproject.toml not found beside the tests")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir",
         str(mypy_cache), "-p", "talvor"],
        cwd=tmp_path, capture_output=True, text=True, timeout=CHILD_TIMEOUT,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout
