#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, -DFUZZ=ON) into BUILD_DIR (default:
# build-fuzz) and runs each of them.
#   scripts/fuzz.sh            replays every seed and kept crash file in
#                              tests/fuzz/corpus/<target>, then fuzzes each
#                              target for FUZZ_SMOKE_SECONDS (default 15)
#   scripts/fuzz.sh SECONDS    fuzzes each target for SECONDS
# Fuzzing works on a copy of the corpus in BUILD_DIR/fuzz-corpus (new inputs
# stay there); a failing input is written to BUILD_DIR/fuzz-artifacts. To keep
# one as a regression, copy it into tests/fuzz/corpus/<target>/.
# The argument-grammar target runs the shipped program against an adapter node
# nobody answers, inside the virtual adapter's private namespace (needs root).
# WERROR=ON (as the test command sets it) builds with -Werror.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
SECONDS_EACH=${1:-}
SMOKE_SECONDS=${FUZZ_SMOKE_SECONDS:-15}
TARGETS=(fuzz_link_receive fuzz_replies fuzz_flasher_args fuzz_image_reader)

CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$BUILD_DIR" -G Ninja -DFUZZ=ON -DSANITIZE=fuzzer-no-link,address,undefined \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR="${WERROR:-OFF}" >/dev/null
cmake --build "$BUILD_DIR" -j2 --target "${TARGETS[@]}" tessel-sim

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$BUILD_DIR/fuzz-artifacts"

# Runs one target with the given libFuzzer arguments, in the namespace when it needs an adapter node.
run_target() {
  local target=$1; shift
  local binary="$BUILD_DIR/tests/fuzz/$target"
  local extra=(-artifact_prefix="$BUILD_DIR/fuzz-artifacts/$target-")
  [ "$target" = fuzz_flasher_args ] && extra+=(-dict=tests/fuzz/flasher_args.dict)
  if [ "$target" = fuzz_flasher_args ]; then
    "$BUILD_DIR/sim/tessel-sim" run --node 0=idle-adapter -- "$binary" "${extra[@]}" "$@"
  else
    "$binary" "${extra[@]}" "$@"
  fi
}

# Fuzzes a copy of the target's corpus for the given time; prints the executions.
fuzz_for() {
  local target=$1 seconds=$2 work="$BUILD_DIR/fuzz-corpus/$target" log="$BUILD_DIR/fuzz-$target.log"
  mkdir -p "$work"
  cp -n tests/fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  if ! run_target "$target" -max_total_time="$seconds" -max_len=1400 -print_final_stats=1 "$work" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target: FAILED (log: $log)"
    return 1
  fi
  echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') executions in ${seconds} s, no failure"
}

status=0
for target in "${TARGETS[@]}"; do
  if [ -z "$SECONDS_EACH" ]; then
    # Each file given by name is run once: the seeds and the kept crash files.
    if run_target "$target" tests/fuzz/corpus/"$target"/* >"$BUILD_DIR/replay-$target.log" 2>&1; then
      echo "$target: corpus replayed ($(ls tests/fuzz/corpus/"$target" | wc -l) inputs)"
    else
      tail -n 40 "$BUILD_DIR/replay-$target.log"
      echo "$target: corpus replay FAILED"
      status=1
      continue
    fi
    fuzz_for "$target" "$SMOKE_SECONDS" || status=1
  else
    fuzz_for "$target" "$SECONDS_EACH" || status=1
  fi
done
exit $status
