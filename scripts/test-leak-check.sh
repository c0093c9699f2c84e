#!/usr/bin/env bash
# Shows that the leak-checked Python run catches a leak of the module's native code: the module
# built with a block it loses on purpose (tests/leak/planted_leak.cpp) must end an interpreter of
# that run with LeakSanitizer's report and status 23, and the module as installed must not.
# Uses the virtual environment of scripts/test-asan-python.sh, made here when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib/asan-env.sh

make_asan_venv
build=build/leak-proof
# The compiler the installed extension was built with, by the same name, so that a compiler cache
# gives this build the objects the two have alike.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$asan_build/CMakeCache.txt")
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVAL_BUILD_TESTS=OFF \
  ${compiler:+-DCMAKE_CXX_COMPILER="$compiler"} \
  -DQUORVAL_BUILD_PYTHON=ON -DQUORVAL_SANITIZE=ON -DQUORVAL_PLANT_LEAK=ON \
  -DPython_EXECUTABLE="$asan_python" >/dev/null
cmake --build "$build" --target quorval >/dev/null

export_asan_environment
read_sample='import quorval; quorval.native_read_talvor("examples/sample.plt", 12)'
status=0
"$asan_python" -c "$read_sample" 2>"$build/clean.log" || status=$?
if [ "$status" -ne 0 ] || grep -q LeakSanitizer "$build/clean.log"; then
  echo "leak check: the installed module failed the check (status $status):" >&2
  cat "$build/clean.log" >&2
  exit 1
fi
status=0
PYTHONPATH="$build/src/bindings" "$asan_python" -c "$read_sample" 2>"$build/planted.log" || status=$?
if [ "$status" -ne 23 ] || ! grep -q "detected memory leaks" "$build/planted.log" \
    || ! grep -q "planted_leak.cpp" "$build/planted.log"; then
  echo "leak check: the planted leak was not caught (status $status):" >&2
  cat "$build/planted.log" >&2
  exit 1
fi
echo "leak check: the planted leak of the module was caught (status 23), the installed module passed"
