#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into a virtual
# environment of its own and runs the Python tests in it, leaks checked in every interpreter the
# run starts. The interpreter's own leaks are suppressed by scripts/lsan-python.supp; see there for
# why leaks of the module's native code still fail, and scripts/test-leak-check.sh for the proof.
#   bash scripts/test-asan-python.sh [pytest arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib/asan-env.sh

make_asan_venv
export_asan_environment
cd tests/python
exec "$asan_python" -m pytest -q -p no:cacheprovider "$@" .
