"""Runs every ```python block of the user documentation as a script of its own, in a fresh
interpreter and an empty directory that holds only the sample plot file, so that an example that
no longer works as written fails here."""

import importlib.util
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CHILD_TIMEOUT, clean_environment

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = ["README.md", "docs/usage.md"]
SAMPLE = "examples/sample.plt"

BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)
# Examples that need one of these packages are skipped where it is missing.
OPTIONAL_IMPORT = re.compile(r"^\s*(?:import|from)\s+(numpy|pandas)\b", re.MULTILINE)


def examples():
    for document in DOCUMENTS:
        path = ROOT / document
        if not path.exists():
            # The tests were copied without the documentation beside them.
            yield pytest.param(None, id=document, marks=pytest.mark.skip(f"{document} not found"))
            continue
        text = path.read_text(encoding="utf-8")
        for match in BLOCK.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{document}:{line}")


@pytest.mark.parametrize("code", list(examples()))
def test_example_runs(code, tmp_path):
    for module in OPTIONAL_IMPORT.findall(code):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
    (tmp_path / "examples").mkdir()
    shutil.copy(ROOT / SAMPLE, tmp_path / SAMPLE)
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    completed = subprocess.run([sys.executable, script.name], cwd=tmp_path,
                               env=clean_environment(), capture_output=True, text=True,
                               timeout=CHILD_TIMEOUT)
    assert completed.returncode == 0, (
        f"example failed with {completed.returncode}:\n{code}\n"
        f"stdout:\n{completed.stdout}\nstderr:\n{completed.stderr}")
