#!/usr/bin/env bash
# Runs every test: the C++ unit tests (plain and under ASan+UBSan), the short fuzz runs, the
# Python tests on each CPython 3.9 to 3.13 found on the machine (the newest with the interpreter's
# debug allocator), the Python tests against the extension built with ASan+UBSan,
# with the proof that their leak check catches a leak of the module, and the Python tests with
# CPython 3.14 in a Debian unstable root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
started=$SECONDS
# Each step says when it starts, counted from the start of the run, so a slow one shows.
step() { echo "== [$(( (SECONDS - started) / 60 ))m$(( (SECONDS - started) % 60 ))s] $*"; }

bash scripts/install-deps.sh

step "C++ unit tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

step "C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVAL_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize -j "$jobs" --output-on-failure

if [ -x scripts/fuzz.sh ]; then
  step "short fuzz runs"
  bash scripts/fuzz.sh --smoke
fi

# The newest interpreter runs the Python tests with its debug allocator, which checks every
# allocation and release of the interpreter and the module; the others run them as usual. One run
# per interpreter keeps the whole within reach of a two-core machine.
source scripts/lib/pythons.sh
read -r -a pythons <<<"$(find_pythons)"
if ((${#pythons[@]} > 1)); then
  step "Python tests"
  QUORVAL_PYTHONS="${pythons[*]:0:${#pythons[@]}-1}" bash scripts/test-python.sh
fi
step "Python tests with the interpreter's debug allocator"
QUORVAL_PYTHONS="${pythons[-1]}" PYTHONMALLOC=debug bash scripts/test-python.sh

step "Python tests under AddressSanitizer and UndefinedBehaviorSanitizer, leaks checked"
bash scripts/test-asan-python.sh
bash scripts/test-leak-check.sh

step "Python tests with CPython 3.14 in a Debian unstable root"
bash scripts/test-py314.sh
