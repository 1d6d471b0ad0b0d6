#!/usr/bin/env bash
# Runs every test and check, one stage after another, each announced by a
# banner line and followed by its time:
#   the packages the tests need (scripts/install-deps.sh --all), the format
#   check with pyflakes and mypy over the Python code, the plain build and its tests (in a folder outside the source tree),
#   the Debian package
#   (scripts/package-check.sh: built, installed, run, purged), the arm64 build
#   and package under emulation (scripts/arm64-check.sh), the tests under
#   AddressSanitizer + UndefinedBehaviorSanitizer, then under ThreadSanitizer
#   (the virtual adapter and the update loop each run threads of their own), the
#   fuzz corpora with a short run of each target, and clang-tidy.
# Every build treats warnings as errors. The end-to-end tests need root (they
# run the flasher in a private mount namespace where the virtual adapter is
# /dev/ttyACM<n>). The run has a private temporary directory (TMPDIR, made at
# its start); at the end, anything the run left there or any process it left
# behind fails it, and the directory is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
export WERROR=ON
# Every process of this run inherits this mark; a process that still carries it
# at the end was left behind (a new session or a namespace does not hide it).
export TESSEL_TEST_RUN="$$-$(date +%s%N)"
# Every test and tool makes its temporary files under TMPDIR; what is left here
# at the end was left by this run, whatever other programs keep in /tmp.
# Open to all like /tmp, for the programs of the run that work as another user
# (apt's downloads, the tests' unprivileged sessions).
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessel-test-run.XXXXXX")
chmod 1777 "$run_tmp"
export TMPDIR=$run_tmp

STAGES=9
stage_number=0
stage_name=""
stage_start=0
summary=()

# Announces a stage; the previous one is done.
stage() {
  end_stage
  stage_number=$((stage_number + 1))
  stage_name=$1
  stage_start=$SECONDS
  echo "=== [$stage_number/$STAGES] $stage_name"
}

end_stage() {
  [ -n "$stage_name" ] || return 0
  local line
  line="=== [$stage_number/$STAGES] $stage_name: done in $((SECONDS - stage_start)) s"
  echo "$line"
  summary+=("$line")
  stage_name=""
}

on_exit() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -n "$stage_name" ]; then
    echo "=== [$stage_number/$STAGES] $stage_name: FAILED (status $status) after $((SECONDS - stage_start)) s"
  fi
  rm -rf "$run_tmp"
}
trap on_exit EXIT

run_suite() {
  local dir=$1; shift
  BUILD_DIR=$dir scripts/build.sh -DWERROR=ON "$@"
  (cd "$dir" && ctest --output-on-failure -j2)
}

# The plain suite builds outside the source tree, as a packager's build does,
# so that a test finding what it needs by searching the tree for a build folder
# fails here. One folder per source tree, kept between runs like build-asan and
# build-tsan; PLAIN_BUILD_DIR chooses another.
plain_build_dir() {
  local source dir
  source=$(pwd -P)
  dir=${PLAIN_BUILD_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orv-can-flasher/plain-$(sha256sum <<<"$source" | cut -c1-12)}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd -P)
  case "$dir/" in
    "$source"/*) echo "test: PLAIN_BUILD_DIR=$dir is inside the source tree" >&2; return 1 ;;
  esac
  echo "$dir"
}

# The processes that carry this run's mark, but for the one asking.
leftover_processes() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] && continue
    if grep -qzxF "TESSEL_TEST_RUN=$TESSEL_TEST_RUN" "$environ" 2>/dev/null; then
      echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done
}

stage "packages for the tests and checks"
scripts/install-deps.sh --all
stage "format check, pyflakes and mypy"
scripts/format-check.sh
scripts/python-check.sh
stage "plain build and tests, in a folder outside the source tree"
plain_dir=$(plain_build_dir)
run_suite "$plain_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "Debian package: built, installed, run, purged"
scripts/package-check.sh
stage "arm64: cross build, package, and tests under qemu-aarch64"
TESSEL_SIM="$plain_dir/sim/tessel-sim" scripts/arm64-check.sh
stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
stage "ThreadSanitizer build and tests"
TSAN_OPTIONS=halt_on_error=1 \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread
stage "fuzz targets: corpora replayed, each fuzzed briefly"
scripts/fuzz.sh
stage "clang-tidy"
scripts/tidy.sh
end_stage

# Nothing left behind: nothing in the run's temporary directory, no process of
# this run still running.
leftovers=$(ls -A "$run_tmp")
processes=$(leftover_processes)
printf '%s\n' "${summary[@]}"
status=0
if [ -n "$leftovers" ]; then
  echo "test: the run left these in its temporary directory:"
  sed "s|^|  $run_tmp/|" <<<"$leftovers"
  status=1
fi
if [ -n "$processes" ]; then
  echo "test: the run left these processes running:"
  sed 's|^|  |' <<<"$processes"
  status=1
fi
[ "$status" -eq 0 ] && echo "test: all $STAGES stages passed in $SECONDS s; nothing left in its temporary directory, no process left running"
exit $status
