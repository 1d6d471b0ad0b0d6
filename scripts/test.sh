#!/usr/bin/env bash
# Builds and runs every test three times: the plain build, then under
# AddressSanitizer + UndefinedBehaviorSanitizer, then under ThreadSanitizer
# (the virtual adapter and the update loop each run threads of their own). The end-to-end tests need root (they run the flasher in a
# private mount namespace where the virtual adapter is /dev/ttyACM<n>). After
# the plain build, the Debian package is built, installed with dpkg, run and
# removed again (scripts/package-check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

run_suite() {
  local dir=$1 filter=$2; shift 2
  BUILD_DIR=$dir scripts/build.sh "$@"
  (cd "$dir" && ctest --output-on-failure -j2 ${filter:+-R "$filter"})
}

# Layout first: it is the cheapest check.
scripts/format-check.sh
run_suite build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The Debian package: built from a Release build, installed, run, removed.
scripts/package-check.sh
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan "" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1 \
  run_suite build-tsan "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread
# The fuzz targets (clang, ASan + UBSan): every corpus replayed, then each
# target fuzzed briefly (scripts/fuzz.sh SECONDS fuzzes for longer).
scripts/fuzz.sh
# Static checks: clang-tidy over the library, the tool and the virtual adapter.
scripts/tidy.sh
