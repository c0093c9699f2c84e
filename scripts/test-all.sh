#!/usr/bin/env bash
# Runs every test, each where its outcome can differ:
# - the C++ unit tests, plainly and under ASan+UBSan, and the short fuzz runs;
# - the whole Python suite on the oldest CPython found (3.9), on the newest (3.13), and with
#   CPython 3.14 in a Debian unstable root;
# - on every interpreter between, the tests of what the extension modules do (marker `native`):
#   with the interpreter's debug allocator, which checks every allocation and release of the
#   interpreter and the modules, and on the leak-checked run's own interpreter against the
#   extension built with ASan+UBSan (leaks checked, with the proof that the check catches a leak
#   of the module). The rest of the suite is Python, which the sanitizers and the debug allocator
#   only slow down;
# - the costly tests whose outcome does not depend on the interpreter (marker `once`: the type
#   checker, the documentation's examples) in the newest interpreter's run only.
# Two lanes of about equal length run side by side: the C++ builds, the sanitizers and the 3.14
# root in one ("c++"), the host's interpreters in the other ("python"), each line of output led by
# its lane's name. Each step says when it starts, counted from the start of the run, so a slow one
# shows, and each Python suite names its slowest tests. The run fails if any step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
started=$SECONDS
step() { echo "== [$(( (SECONDS - started) / 60 ))m$(( (SECONDS - started) % 60 ))s] $*"; }

bash scripts/install-deps.sh
# A run takes about 6 GB (builds, environments, the 3.14 root); a disk that fills shows first here.
step "free space where the run builds: $(df -h --output=avail . | tail -n 1 | tr -d ' ')"

# The builds of one run share what they compile alike (the reader in the plain build and in each
# interpreter's, the sanitized reader in the leak-checked module and its leaking twin) through a
# compiler cache inside the build folder, so that a fresh clone starts from an empty one.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR="$root/build/ccache"
  # Builds in other folders share their objects even with debugging information, whose record
  # of the folder compiled in then names the first build's.
  export CCACHE_NOHASHDIR=true
fi
# The slowest tests of each suite are named at its end, so that a slow one shows.
durations=--durations=10

source scripts/lib/pythons.sh
read -r -a pythons <<<"$(find_pythons)"
newest=${pythons[-1]}
older=("${pythons[@]:0:${#pythons[@]}-1}")
version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
asan_version=$(version_of "${QUORVAL_ASAN_PYTHON:-python3}")

cpp_lane() {
  step "C++ unit tests"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release -j "$jobs"
  ctest --test-dir build/release -j "$jobs" --output-on-failure

  step "C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVAL_SANITIZE=ON >/dev/null
  cmake --build build/sanitize -j "$jobs"
  ctest --test-dir build/sanitize -j "$jobs" --output-on-failure

  step "short fuzz runs"
  bash scripts/fuzz.sh --smoke

  step "Python tests under AddressSanitizer and UndefinedBehaviorSanitizer, leaks checked"
  bash scripts/test-asan-python.sh -m "native and not once" "$durations"
  bash scripts/test-leak-check.sh

  step "Python tests with CPython 3.14 in a Debian unstable root"
  bash scripts/test-py314.sh -m "not once" "$durations"
  step "C++ lane done"
}

python_lane() {
  if ((${#older[@]} > 0)); then
    step "Python tests, whole suite but the once-only tests, on the oldest interpreter"
    QUORVAL_PYTHONS="${older[0]}" bash scripts/test-python.sh -m "not once" "$durations"
  fi
  between=()
  for python in "${older[@]:1}"; do
    # The interpreter of the leak-checked run runs every native test there already, against the
    # same sources built with the sanitizers.
    if [ "$(version_of "$python")" = "$asan_version" ]; then
      echo "Python $asan_version: its native tests run in the leak-checked run"
    else
      between+=("$python")
    fi
  done
  if ((${#between[@]} > 0)); then
    step "Python tests of the extension modules on the interpreters between, debug allocator"
    # Their tests need only what the native tests import, not the whole test extra.
    QUORVAL_TEST_EXTRA=test-native QUORVAL_PYTHONS="${between[*]}" QUORVAL_PYTHONMALLOC=debug \
      bash scripts/test-python.sh -m "native and not once" \
      "$durations"
  fi

  step "Python tests, whole suite, on the newest interpreter"
  QUORVAL_PYTHONS="$newest" bash scripts/test-python.sh "$durations"
  step "Python lane done"
}

# run_lane NAME FUNCTION runs the lane in the background, its output led by NAME, and leaves its
# exit status in build/lanes/NAME.
mkdir -p build/lanes
run_lane() {
  { set +e; (set -e; "$2") </dev/null; echo $? >"build/lanes/$1"; } 2>&1 | sed -u "s/^/[$1] /" &
}
rm -f build/lanes/*
run_lane c++ cpp_lane
run_lane python python_lane
wait

failed=0
for lane in c++ python; do
  status=$(cat "build/lanes/$lane" 2>/dev/null || echo "none")
  if [ "$status" != 0 ]; then
    echo "the $lane lane failed (status $status)"
    failed=1
  fi
done
step "all done, $([ "$failed" = 0 ] && echo "every step passed" || echo "FAILED")"
exit "$failed"
