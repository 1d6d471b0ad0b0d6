#!/usr/bin/env bash
# Runs the library tests and the end-to-end tests (tessel_tests) under valgrind
# memcheck, following every child process (the flasher runs the end-to-end
# tests spawn, in their private namespace) except the shell that runs
# setserial. Builds a plain build in BUILD_DIR (default: build-valgrind)
# first. Extra arguments go to the test program (e.g. --gtest_filter=Ping.*).
# One log per process in BUILD_DIR/valgrind/. Status 1: a process had a
# memory error or a definite leak; 2: no memory error, but a test failed (a
# test that measures time can miss its window under valgrind).
# Slow: about 20 times the plain run; not part of the test script.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-valgrind}

BUILD_DIR=$BUILD_DIR scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
logs="$BUILD_DIR/valgrind"
rm -rf "$logs" && mkdir -p "$logs"

set +e
valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
  --trace-children=yes --trace-children-skip='/bin/sh,/usr/bin/sh,*/setserial' \
  --log-file="$logs/%p.log" "$BUILD_DIR/tests/tessel_tests" "$@" >"$logs/tests.out" 2>&1
tests_status=$?
set -e

processes=$(ls "$logs"/[0-9]*.log | wc -l)
summaries=$(grep -l "ERROR SUMMARY:" "$logs"/[0-9]*.log | wc -l)
# A process killed on purpose (a test that stops a run) leaves no summary, so
# the error reports themselves are looked for in every log.
with_errors=$(grep -lE "ERROR SUMMARY: [1-9]|Invalid (read|write|free)|uninitialised|Mismatched free|definitely lost: [1-9]" \
  "$logs"/[0-9]*.log || true)
tail -n 3 "$logs/tests.out"
echo "valgrind: $processes processes checked (the tests and every flasher they ran), $summaries ran to their end"
if [ -n "$with_errors" ]; then
  for log in $with_errors; do
    echo "--- $log"; grep -E "Command:|ERROR SUMMARY|Invalid|uninitialised|definitely lost" "$log" | head -20
  done
  echo "valgrind: memory errors in $(echo "$with_errors" | wc -l) process(es)"
  exit 1
fi
echo "valgrind: no memory errors, no definite leaks"
# Under valgrind's slowdown a test that measures time can miss its window;
# that is told apart from a memory error by the status.
if [ "$tests_status" -ne 0 ]; then
  grep -E "^\[  FAILED  \] [A-Za-z]" "$logs/tests.out" | sort -u || true
  echo "valgrind: tests failed under valgrind (output in $logs/tests.out)"
  exit 2
fi
