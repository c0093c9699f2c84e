#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into a virtual
# environment of its own and runs the Python tests in it, leak checking on. The interpreter is not
# built with the sanitizers, so their runtime is preloaded, and PYTHONMALLOC=malloc hands every
# Python allocation to it. The interpreter's own leaks at exit are suppressed by
# scripts/lsan-python.supp; see there for why leaks of the module's native code still fail.
#   bash scripts/test-asan-python.sh [pytest arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

python=${QUORVAL_ASAN_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}
venv=${QUORVAL_ASAN_VENV:-build/venv-asan}
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
venv=$(cd "$venv" && pwd)
"$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
"$venv/bin/python" -m pip install -q ".[test]" \
  -Ccmake.define.QUORVAL_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo \
  -Cbuild-dir="$venv/cmake-build"

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
# abort_on_error and halt_on_error end the process at the first finding, so that pytest sees it
# fail; the children that the tests start inherit all of this.
export LD_PRELOAD="$asan:$ubsan"
export PYTHONMALLOC=malloc
# An allocation stack of two frames, the allocation function and its caller, tells the
# interpreter's blocks from the module's own by the caller alone (see scripts/lsan-python.supp).
# To see where a reported block came from, run again with malloc_context_size=30 and no
# suppressions.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:malloc_context_size=2
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-python.supp:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd tests/python
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" .
