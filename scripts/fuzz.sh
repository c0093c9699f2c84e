#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (apart from the main g++ build) and runs them.
#   bash scripts/fuzz.sh TARGET [SECONDS]   run one target (parse_float32, line_reader, plot_file,
#                                           e_field)
#   bash scripts/fuzz.sh --smoke            build all, run each for 100,000 inputs (plot_file
#                                           40,000), in parallel
#   bash scripts/fuzz.sh --build            build only
# Findings are written to fuzz/artifacts/; inputs found to widen coverage go to a working corpus
# under the build directory, so the seeds in fuzz/corpus/ stay as committed. QUORVAL_FUZZ_BUILD
# names another build directory, QUORVAL_FUZZ_JOBS runs that many fuzzing processes for one target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${QUORVAL_FUZZ_BUILD:-build/fuzz}
targets=(parse_float32 line_reader plot_file e_field)

build_all() {
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
  cmake --build "$build" -j "$(nproc)"
}

# Options that differ per target. plot_file writes a failure report to descriptor 2 for every
# abort; libFuzzer's -close_fd_mask=2 silences that while it keeps its own output and the
# sanitizers' reports on a copy of descriptor 2.
target_options() {
  case "$1" in
    parse_float32) echo "-dict=fuzz/parse_float32.dict" ;;
    plot_file) echo "-close_fd_mask=2" ;;
    *) echo "" ;;
  esac
}

# run_target TARGET SECONDS fuzzes for that long, growing the working corpus of earlier runs.
# run_target TARGET smoke runs a fixed number of inputs from a fixed seed and the committed seeds
# alone, so that the test run tries the same inputs every time, however fast the machine is.
# The smoke run's inputs per target: plot_file reads each input up to five times, the last split
# among threads, and takes fewer in the same time.
smoke_runs() {
  case "$1" in
    plot_file) echo 40000 ;;
    *) echo 100000 ;;
  esac
}

run_target() {
  local target=$1 seconds=$2
  local work="$build/corpus/$target" limit=(-max_total_time="$seconds")
  if [ "$seconds" = smoke ]; then
    work="$build/smoke-corpus/$target"
    rm -rf "$work"
    limit=(-runs="$(smoke_runs "$target")" -seed=1)
  fi
  mkdir -p "$work" fuzz/artifacts
  local jobs=()
  if [ -n "${QUORVAL_FUZZ_JOBS:-}" ]; then
    jobs=(-fork="$QUORVAL_FUZZ_JOBS" -ignore_crashes=0)
  fi
  # shellcheck disable=SC2046
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz_$target" "$work" "fuzz/corpus/$target" \
    "${limit[@]}" -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="fuzz/artifacts/$target-" -print_final_stats=1 \
    "${jobs[@]}" $(target_options "$target")
}

smoke() {
  build_all
  mkdir -p "$build/logs"
  local pids=() failed=0
  for target in "${targets[@]}"; do
    run_target "$target" smoke >"$build/logs/$target.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    local target=${targets[$i]}
    if wait "${pids[$i]}"; then
      echo "fuzz $target: $(grep -E 'stat::number_of_executed_units' "$build/logs/$target.log" | awk '{print $2}') runs, no finding"
    else
      echo "fuzz $target: FAILED, see fuzz/artifacts/ and the log below"
      tail -n 60 "$build/logs/$target.log"
      failed=1
    fi
  done
  return "$failed"
}

case "${1:-}" in
  --smoke) smoke ;;
  --build) build_all ;;
  parse_float32 | line_reader | plot_file | e_field)
    build_all
    run_target "$1" "${2:-60}"
    ;;
  *)
    echo "usage: $0 --smoke | --build | {${targets[*]// /|}} [seconds]" >&2
    exit 2
    ;;
esac
