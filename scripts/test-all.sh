#!/usr/bin/env bash
# Runs every test: the C++ unit tests (plain and under ASan+UBSan), the short fuzz runs, the
# Python tests on each CPython 3.9 to 3.13 found on the machine and once more with the
# interpreter's debug allocator, and the Python tests against the extension built with ASan+UBSan,
# with the proof that their leak check catches a leak of the module.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== C++ unit tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVAL_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize -j "$jobs" --output-on-failure

if [ -x scripts/fuzz.sh ]; then
  echo "== short fuzz runs"
  bash scripts/fuzz.sh --smoke
fi

echo "== Python tests"
bash scripts/test-python.sh

echo "== Python tests with the interpreter's debug allocator"
QUORVAL_PYTHONS=$(python3 -c 'import sys; print(sys.executable)') PYTHONMALLOC=debug \
  bash scripts/test-python.sh

echo "== Python tests under AddressSanitizer and UndefinedBehaviorSanitizer, leaks checked"
bash scripts/test-asan-python.sh
bash scripts/test-leak-check.sh
