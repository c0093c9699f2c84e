#!/usr/bin/env bash
# Installs the module into a virtual environment per interpreter and runs the Python tests there.
#   bash scripts/test-python.sh [pytest arguments]     e.g. -m native, -m "not once"
# Interpreters: QUORVAL_PYTHONS (space-separated paths), or each CPython 3.9 to 3.13 that pyenv
# has, or else python3. Each interpreter keeps its virtual environment (build/venv-X.Y) and its
# CMake build folder (build/py-X.Y), so that a second run rebuilds only what changed.
# QUORVAL_TEST_EXTRA names the extra installed for the tests (default: test); QUORVAL_PYTHONMALLOC,
# where set, is the tests' PYTHONMALLOC (debug: the interpreter's debug allocator), not pip's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

source "$root/scripts/lib/pythons.sh"
source "$root/scripts/lib/pip-retry.sh"
# The packages are installed without their bytecode, which takes longer to write than the tests
# take to run: the tests' interpreters write it for what they import, once.
unset PYTHONDONTWRITEBYTECODE

failed=0
for python in $(find_pythons); do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="build/venv-$version"
  echo "== Python $version${*:+ (pytest $*)}"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  pip_retrying "$venv/bin/python" install -q --upgrade pip >/dev/null
  pip_retrying "$venv/bin/python" install -q --no-compile ".[${QUORVAL_TEST_EXTRA:-test}]" \
    -Cbuild-dir="build/py-$version"
  (
    cd tests/python
    if [ -n "${QUORVAL_PYTHONMALLOC:-}" ]; then export PYTHONMALLOC="$QUORVAL_PYTHONMALLOC"; fi
    "../../$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" .
  ) || failed=1
done
exit "$failed"
