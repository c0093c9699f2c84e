# Sourced by the scripts that run Python against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Expects $root (the project root).
#
# make_asan_venv builds and installs that extension into a virtual environment of its own
# (QUORVAL_ASAN_VENV, default build/venv-asan, made with QUORVAL_ASAN_PYTHON or python3), with the
# leak check of scripts/asan/quorval_leak_check.py in every interpreter it starts, and sets
# $asan_python to its interpreter and $asan_build to the extension's build folder.
source "$(dirname "${BASH_SOURCE[0]}")/pip-retry.sh"

make_asan_venv() {
  local python venv site
  python=${QUORVAL_ASAN_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}
  venv=${QUORVAL_ASAN_VENV:-$root/build/venv-asan}
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  venv=$(cd "$venv" && pwd)
  pip_retrying "$venv/bin/python" install -q --upgrade pip >/dev/null
  # Without bytecode, which the run's interpreters write for what they import (see
  # scripts/test-python.sh).
  unset PYTHONDONTWRITEBYTECODE
  pip_retrying "$venv/bin/python" install -q --no-compile "$root[test]" \
    -Ccmake.define.QUORVAL_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo \
    -Cbuild-dir="$venv/cmake-build"
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  cp "$root/scripts/asan/quorval_leak_check.py" "$site/"
  echo "import quorval_leak_check" >"$site/quorval_leak_check.pth"
  asan_python=$venv/bin/python
  asan_build=$venv/cmake-build
}

# export_asan_environment sets what every process of the run inherits. The interpreter is not
# built with the sanitizers, so their runtime is preloaded, and PYTHONMALLOC=malloc hands every
# Python allocation to it. abort_on_error and halt_on_error end a process at its first finding.
# LeakSanitizer's own check at the C library's exit is off; each interpreter runs it from its last
# atexit handler instead (quorval_leak_check.py says why). intercept_tls_get_addr=0: the
# sanitizer's own record of the blocks of dynamic TLS that __tls_get_addr hands out goes wrong with
# this C library (a block "at 0x273-0x800001375" in its log), and the leak check's tracer dies of a
# SIGSEGV reading it. Without that record the blocks are what the C library made them, heap blocks
# reached from each thread's TLS, which the check scans anyway. An allocation stack of two frames, the
# allocation function and its caller, tells the interpreter's blocks from the module's own by the
# caller alone (see scripts/lsan-python.supp); to see where a reported block came from, run again
# with malloc_context_size=30 and no suppressions.
export_asan_environment() {
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  export PYTHONMALLOC=malloc
  export ASAN_OPTIONS=detect_leaks=1:leak_check_at_exit=0:intercept_tls_get_addr=0:abort_on_error=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:malloc_context_size=2
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan-python.supp:print_suppressions=0"
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
}
