#!/usr/bin/env bash
# The arm64 build, run under user-mode emulation (qemu-aarch64) on this machine:
#   1. scripts/cross-build.sh arm64: the tools, the library, the virtual
#      adapter and the Python module for arm64, and the arm64 package; and
#      scripts/cross-build.sh arm64 --tests: the same with the tests;
#   2. the package: every program and shared object in it is AArch64 code, and
#      it has the files and dependencies of the machine's own package (when
#      scripts/package-check.sh has made that one in build-pkg);
#   3. the packaged flasher (both builds) under qemu-aarch64 against the virtual
#      adapter (this machine's tessel-sim: the line between them is a
#      pseudo-terminal) in the single, all-drives and wait forms, each with a
#      failure, judged by what the virtual drives' flash holds and the status;
#   4. the GoogleTest suites under qemu-aarch64 (ctest; the test programs start
#      the flashers and probes through qemu-aarch64 too), but for the tests
#      listed in EMULATION_ARTEFACTS below;
#   5. `import tessel` and a scan from the packaged arm64 module under Debian's
#      arm64 Python interpreter, emulated, and the Python tests under it but for
#      the plot tests.
# No binfmt handler is needed: every arm64 program is started through
# qemu-aarch64 explicitly.
#   ARM64_BUILD_DIR   the arm64 package's build folder (default build-arm64);
#                     the tests are built in <ARM64_BUILD_DIR>-tests
#   TESSEL_SIM        this machine's tessel-sim (default: built in
#                     <ARM64_BUILD_DIR>-host)
#   PKG_BUILD_DIR     where the machine's own package is (default build-pkg)
# WERROR=ON (as the test command sets it) builds with -Werror.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ARM64_BUILD_DIR:-build-arm64}
PACKAGE=orv-can-flasher

fail() { echo "arm64-check: $*" >&2; exit 1; }
section_start=$SECONDS
section() { echo "== $* (at $((SECONDS - section_start)) s)"; }

scratch=$(mktemp -d -t arm64-check.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# Readable by all: a Python test runs the interpreter's command (below) as
# another user.
chmod 755 "$scratch"

# The GoogleTest tests left out under user-mode emulation, each for the reason
# given.
EMULATION_ARTEFACTS=(
  # It tells that the paused probe waits in poll by the system-call number in
  # /proc/PID/syscall; under emulation that is the host's (x86-64) number, not
  # the arm64 one the test is compiled with.
  SerialLink.ReplyThatArrivedWhileTheReaderWasPausedIsTaken
  # Timing: the virtual adapter counts the line's last close from inotify's
  # open and close events, and inotify merges two like close events (the
  # adapter's own and the program's) when its reader is late; the emulated
  # watcher often is, and then counts no hang-up (seen 2 in 50 runs).
  SerialLink.ClosingTheLineNeverHangsItUp
)

section "cross build and the arm64 package"
BUILD_DIR=$BUILD_DIR scripts/cross-build.sh arm64
section "cross build with the tests"
tests_dir=$(realpath -m "$BUILD_DIR-tests")
BUILD_DIR=$tests_dir scripts/cross-build.sh arm64 --tests
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
deb=$BUILD_DIR/${PACKAGE}_${version}_arm64.deb
root=$scratch/root
dpkg-deb -x "$deb" "$root"

section "the package's programs and shared objects are AArch64 code"
elf_files=0
while IFS= read -r -d '' path; do
  description=$(file -b "$path")
  case "$description" in
    ELF*)
      grep -q 'ARM aarch64' <<<"$description" || fail "${path#"$root"} is not AArch64 code: $description"
      elf_files=$((elf_files + 1))
      ;;
  esac
done < <(find "$root" -type f -print0)
# ORV_CAN_Flasher, ORV_CAN_Flasher-second, tessel-sim, libtessel.so,
# libtessel-upload.so and the Python module.
[ "$elf_files" -eq 6 ] || fail "expected 6 ELF files in the package, found $elf_files"
file "$root/usr/bin/ORV_CAN_Flasher"

section "the files and dependencies of the machine's own package"
host_deb=${PKG_BUILD_DIR:-build-pkg}/${PACKAGE}_${version}_$(dpkg --print-architecture).deb
if [ -f "$host_deb" ]; then
  host_triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  # File names with the architecture's triplet in them (the library's folder,
  # the module's suffix) are compared with the triplet left out.
  listing() { dpkg-deb --contents "$1" | awk '{print $6}' | sed "s/$2/TRIPLET/g" | sort; }
  differences=$(diff <(listing "$host_deb" "$host_triplet") <(listing "$deb" aarch64-linux-gnu)) ||
    fail "the arm64 package's files differ from $host_deb's:"$'\n'"$differences"
  # Dependencies by package name (the versions come from each architecture's
  # symbols files).
  names() { dpkg-deb --field "$1" "$2" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u; }
  for field in Depends Recommends Suggests; do
    [ "$(names "$host_deb" "$field")" = "$(names "$deb" "$field")" ] ||
      fail "$field: arm64 '$(dpkg-deb --field "$deb" "$field")', $(basename "$host_deb") '$(dpkg-deb --field "$host_deb" "$field")'"
  done
  echo "same files and dependencies as $host_deb: $(dpkg-deb --field "$deb" Depends)"
else
  echo "not compared: no $host_deb (scripts/package-check.sh makes it)"
fi

section "the packaged flasher under qemu-aarch64 against the virtual adapter"
if [ -z "${TESSEL_SIM:-}" ]; then
  host_build=$BUILD_DIR-host
  cmake -S . -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWERROR="${WERROR:-OFF}" >/dev/null
  cmake --build "$host_build" --target tessel-sim -j2
  TESSEL_SIM=$host_build/sim/tessel-sim
fi
TESSEL_SIM=$(realpath "$TESSEL_SIM")
# The images the two builds embed.
first_image=$BUILD_DIR/firmware/dx45_first.bin
second_image=$BUILD_DIR/firmware/dx45_second.bin

run_status=0
run_out=""
flash=""
# flasher NAME SIM-OPTION... -- PROGRAM ARG...: runs the packaged PROGRAM under
# qemu-aarch64 inside tessel-sim; the flash of each drive lands in $flash.
flasher() {
  local name=$1; shift
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  local program=$1; shift
  flash=$scratch/flash-$name
  mkdir -p "$flash"
  echo "-- $name: tessel-sim run ${options[*]} -- qemu-aarch64 $program $*"
  run_status=0
  run_out=$("$TESSEL_SIM" run "${options[@]}" --flash-dir "$flash" -- \
    qemu-aarch64 "$root/usr/bin/$program" "$@" 2>&1) || run_status=$?
}
expect_status() {
  [ "$run_status" -eq "$1" ] || { echo "$run_out"; fail "exit status $run_status, expected $1"; }
}
expect_line() {
  grep -qxF -- "$1" <<<"$run_out" || { echo "$run_out"; fail "no line '$1'"; }
}
# holds_image DRIVE IMAGE: the drive's flash is the image, then zeros to the end
# of its last 2048-byte page (the padding the flasher sends).
holds_image() {
  local size pages
  size=$(stat -c %s "$2")
  pages=$(((size + 2047) / 2048))
  cmp -s <(cat "$2"; head -c $((pages * 2048 - size)) /dev/zero) "$flash/drive-$1.bin" ||
    fail "drive $1's flash ($(stat -c %s "$flash/drive-$1.bin") bytes) is not $(basename "$2")"
}
lacks_image() {
  ! cmp -s -n "$(stat -c %s "$2")" "$2" "$flash/drive-$1.bin" || fail "drive $1's flash holds $(basename "$2")"
}

flasher single --drive 10 -- ORV_CAN_Flasher --id 10 --baud 1M
expect_status 0
expect_line "[TESSEL] Flashing Complete."
holds_image 10 "$first_image"

flasher single-second --drive 10:rate=2 -- ORV_CAN_Flasher-second --id 10 --baud 2M
expect_status 0
expect_line "[TESSEL] Flashing Complete."
holds_image 10 "$second_image"

# A chunk of page 2 arrives damaged: the drive refuses the page's CRC.
flasher single-crc-failure --drive 10:corrupt=2/5 -- ORV_CAN_Flasher --id 10 --baud 1M
expect_status 255
expect_line "[TESSEL] CRC fail!"
expect_line "[TESSEL] Update failed. Please check the connections and try again."
lacks_image 10 "$first_image"

flasher all --drive 10 --drive 11 -- ORV_CAN_Flasher --all --baud 1M
expect_status 0
expect_line "[TESSEL] Update successful for drives: [10] [11] "
holds_image 10 "$first_image"
holds_image 11 "$first_image"

# A chunk of drive 11's page 1 arrives damaged: 10 is updated, 11 reported
# as failed, and the form still ends with 0.
flasher all-one-failure --drive 10 --drive 11:corrupt=1/3 -- ORV_CAN_Flasher --all --baud 1M
expect_status 0
expect_line "[TESSEL] Update successful for drives: [10] "
expect_line "[TESSEL] Update failed for drives: [11] "
holds_image 10 "$first_image"
lacks_image 11 "$first_image"

flasher all-empty-bus -- ORV_CAN_Flasher --all --baud 1M
expect_status 255
expect_line "[TESSEL] Update failed. Please check the connections and try again"

# The drive is off for its first two tries, then in its bootloader.
flasher wait --drive 30:off-tries=2 -- ORV_CAN_Flasher --id 30 --baud 1M --wait
expect_status 0
expect_line "[TESSEL] Please power-cycle the drive..."
expect_line "[TESSEL] Flashing Complete."
holds_image 30 "$first_image"

# The drive stays off and the adapter goes away at the 20th request: the form
# gives up, as no power-cycle can help then.
flasher wait-adapter-gone --drive 30:off-tries=1000 --fault @20:vanish -- ORV_CAN_Flasher --id 30 --baud 1M --wait
expect_status 255
expect_line "[TESSEL] Please power-cycle the drive..."
expect_line "[TESSEL] Update failed. Please check the connections and try again."
[ ! -s "$flash/drive-30.bin" ] || fail "drive 30's flash was programmed"

section "the GoogleTest suites under qemu-aarch64"
excluded=$(IFS='|'; echo "${EMULATION_ARTEFACTS[*]}")
(cd "$tests_dir" && ctest --output-on-failure -j2 -E "^(${excluded//./\\.})\$")

section "import tessel and a scan from the arm64 module under Debian's arm64 Python, emulated"
# Debian's arm64 interpreter, which scripts/cross-build.sh took out of its
# package.
python_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
python=$(sed -n 's/^TESSEL_TARGET_PYTHON:FILEPATH=//p' "$BUILD_DIR/CMakeCache.txt")
# Run from a copy in the scratch folder: a test runs the interpreter as another
# user, who may not enter the build folder (a clone under a home folder).
cp -a "${python%/usr/bin/*}" "$scratch/target-python"
python=$scratch/target-python/usr/bin/${python##*/usr/bin/}
file "$python"
# The interpreter's command: sys.executable is this script, so that the Python
# programs it starts run emulated too, and the process is named python3 (the
# emulator is started through a link of that name), as the adapter's in-use
# message shows it.
python_bin=$scratch/python-bin
mkdir -p "$python_bin/emulator"
ln -s "$(command -v qemu-aarch64)" "$python_bin/emulator/python3"
# shellcheck disable=SC2016  # $0 and $@ are the script's own
printf '#!/bin/sh\nexec %q -0 "$0" %q "$@"\n' "$python_bin/emulator/python3" "$python" >"$python_bin/python3"
chmod +x "$python_bin/python3"
emulated_python() {
  "$TESSEL_SIM" run --drive 10 --drive 11 -- env PYTHONPATH="$root/usr/lib/python3/dist-packages" \
    PYTHONDONTWRITEBYTECODE=1 "$python_bin/python3" "$@"
}
out=$(emulated_python -c '
import platform
import tessel
import tessel._tessel
print(platform.machine(), tessel._tessel.__file__)
' 2>&1) || { echo "$out"; fail "import tessel under the emulated arm64 Python failed"; }
echo "$out"
grep -qx "aarch64 $root/usr/lib/python3/dist-packages/tessel/_tessel.cpython-${python_version/./}-aarch64-linux-gnu.so" <<<"$out" ||
  fail "the emulated Python did not load the packaged arm64 module"
status=0
out=$(emulated_python -m tessel scan 2>&1) || status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "tessel scan under the emulated arm64 Python exited $status"
[ "$(grep -x '[0-9][0-9]*' <<<"$out")" = $'10\n11' ] || fail "tessel scan did not list drives 10 and 11"

section "the Python tests under Debian's arm64 Python, emulated"
# As ctest runs them in the plain build, with the tests build's module, but
# for the plot tests: matplotlib needs numpy's compiled part, which this
# machine has for amd64 only (python3-numpy:arm64 would replace the amd64
# python3); and for the documentation's examples (test_examples.py), which run
# the commands as the docs write them: the build's programs and /usr/bin/python3
# started directly, which an arm64 build cannot be without a binfmt handler;
# for the monitor's JSON test and the tests of watching across a replug,
# which want each drive's age under 50 ms (timing that the emulated
# interpreter does not keep); and for the Ansible example's test, which tests
# the machine's ansible-playbook and the playbook, not the arm64 module (each
# of its tasks would start the emulated interpreter); and for the crowd of 200
# event streams, whose ten seconds the emulated interpreter, ten times slower,
# does not keep on a busy machine (the server's backlog is the same Python on
# every machine).
env PYTHONPATH="$tests_dir/python" PYTHONDONTWRITEBYTECODE=1 TESSEL_SIM="$TESSEL_SIM" \
  TESSEL_IMAGES="$tests_dir/firmware/files" MPLCONFIGDIR="$scratch/mplconfig" \
  "$TESSEL_SIM" run --drive 10 --drive 11 -- "$python_bin/python3" -m pytest -q -p no:cacheprovider \
  --basetemp="$scratch/pytest" --ignore=python/tests/test_examples.py \
  -k 'not plot and not test_monitor_json_is_a_document_per_refresh_with_the_drives_values and not test_monitor_reconnects and not test_view_reconnects and not test_each_robot_is_flashed_and_its_report_collected and not test_two_hundred_event_streams_opened_at_once_are_all_served' python/tests

echo "arm64-check: the arm64 package, its flasher, the library's tests and the Python module passed under qemu-aarch64 in $SECONDS s"
