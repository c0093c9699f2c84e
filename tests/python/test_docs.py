"""Runs every ```python block of the user documentation as a script of its own, in a fresh
interpreter and an empty directory that holds only the sample plot file, and every ```sh block of
the talvor page as a bash script there, so that an example that no longer works as written fails
here."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT, clean_environment

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = ["README.md", "docs/usage.md", "docs/talvor.md", "docs/dask.md", "docs/regress.md"]
# Pages whose shell blocks are command-line examples; README's are install and test commands.
SHELL_DOCUMENTS = ["docs/talvor.md", "docs/regress.md"]
SAMPLE = "examples/sample.plt"

BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)
SHELL_BLOCK = re.compile(r"^```sh\n(.*?)^```", re.MULTILINE | re.DOTALL)
# Examples that need one of these packages are skipped where it is missing.
OPTIONAL_IMPORT = re.compile(r"^\s*(?:import|from)\s+(numpy|pandas|distributed)\b", re.MULTILINE)


def examples(documents, block):
    for document in documents:
        path = ROOT / document
        if not path.exists():
            # The tests were copied without the documentation beside them.
            yield pytest.param(None, id=document, marks=pytest.mark.skip(f"{document} not found"))
            continue
        text = path.read_text(encoding="utf-8")
        for match in block.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{document}:{line}")


def run_in_sample_directory(tmp_path, command, script_name, code, env=None):
    (tmp_path / "examples").mkdir()
    shutil.copy(ROOT / SAMPLE, tmp_path / SAMPLE)
    (tmp_path / script_name).write_text(code, encoding="utf-8")
    return subprocess.run([*command, script_name], cwd=tmp_path, env=clean_environment(env),
                          capture_output=True, text=True, timeout=CHILD_TIMEOUT)


@pytest.mark.parametrize("code", list(examples(DOCUMENTS, BLOCK)))
def test_example_runs(code, tmp_path):
    for module in OPTIONAL_IMPORT.findall(code):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
    completed = run_in_sample_directory(tmp_path, [sys.executable], "example.py", code)
    assert completed.returncode == 0, (
        f"example failed with {completed.returncode}:\n{code}\n"
        f"stdout:\n{completed.stdout}\nstderr:\n{completed.stderr}")


@pytest.mark.parametrize("commands", list(examples(SHELL_DOCUMENTS, SHELL_BLOCK)))
def test_command_line_example_runs(commands, tmp_path):
    for module in ("numpy", "pyarrow", "matplotlib"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
    # The interpreter's own scripts first, talvor and python among them, as in an activated
    # virtual environment.
    path = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])
    completed = run_in_sample_directory(tmp_path, ["bash", "-euo", "pipefail"], "example.sh",
                                        commands, env={"PATH": path})
    assert completed.returncode == 0, (
        f"example failed with {completed.returncode}:\n{commands}\n"
        f"stdout:\n{completed.stdout}\nstderr:\n{completed.stderr}")
