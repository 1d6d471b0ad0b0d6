#!/usr/bin/env bash
# Builds the Debian package (cpack -G DEB) from a plain Release build with the
# prefix /usr, checks its control fields and contents, installs it with dpkg,
# runs the installed tool and virtual adapter, builds examples/consumer against
# the installed library, and purges the package again at the end. Where dpkg
# cannot install it (not root, or the package is already installed on this
# machine and must stay as it is) the package is unpacked into a scratch root
# with dpkg -x and run from there instead.
# PKG_BUILD_DIR (default build-pkg) is the build folder; WERROR=ON (as the test
# command sets it) builds with -Werror.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${PKG_BUILD_DIR:-build-pkg}
PACKAGE=orv-can-flasher

fail() { echo "package-check: $*" >&2; exit 1; }

scratch=$(mktemp -d --tmpdir package-check.XXXXXX)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    echo "== removing $PACKAGE"
    # Purged, not only removed: dpkg keeps a removed package with maintainer
    # scripts on its books until it is purged.
    dpkg --purge "$PACKAGE" >/dev/null || echo "package-check: dpkg --purge $PACKAGE failed" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

configure() {
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWERROR="${WERROR:-OFF}" "$@"
  cmake --build "$BUILD_DIR" -j2
}
# Runs cpack into the folder given; fails on any warning of CPack's.
make_package() {
  local log
  log=$(cd "$BUILD_DIR" && cpack -G DEB -B "$1" 2>&1) || { echo "$log"; fail "cpack failed"; }
  echo "$log"
  ! grep -qi 'warning' <<<"$log" || fail "cpack warned (above)"
}

# A build configured for another prefix (/usr/local, CMake's default) still
# makes a package that installs under /usr, with tessel.pc and the Python
# package where /usr wants them.
echo "== package from a build configured for /usr/local"
configure -DCMAKE_INSTALL_PREFIX=/usr/local
make_package "$scratch/local-prefix"
local_deb=$(ls "$scratch"/local-prefix/*.deb)
local_contents=$(dpkg-deb --contents "$local_deb" | awk '{print $6}')
outside=$(grep -v '^\./usr/' <<<"$local_contents" | grep -vx '\./' || true)
[ -z "$outside" ] || fail "the package of a /usr/local build holds files outside /usr: $outside"
! grep -q '^\./usr/local' <<<"$local_contents" || fail "the package of a /usr/local build installs into /usr/local"
dpkg-deb -x "$local_deb" "$scratch/local-root"
for pc in $(find "$scratch/local-root" -name '*.pc'); do
  grep -qx 'prefix=/usr' "$pc" || fail "$(basename "$pc") of the /usr/local build's package: $(grep '^prefix=' "$pc")"
done
if grep -q '^\./usr/bin/tessel$' <<<"$local_contents"; then
  grep -q '^\./usr/lib/python3/dist-packages/tessel/cli\.py$' <<<"$local_contents" ||
    fail "the Python package of the /usr/local build's package is not in /usr/lib/python3/dist-packages"
fi

echo "== package from a build configured for /usr"
configure -DCMAKE_INSTALL_PREFIX=/usr
rm -f "$BUILD_DIR"/*.deb
make_package "$(realpath "$BUILD_DIR")"
debs=("$BUILD_DIR"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $BUILD_DIR, found: ${debs[*]}"
deb=$(realpath "${debs[0]}")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
echo "== $deb"
dpkg-deb --info "$deb"

# Control fields: the project's version, Depends computed by dpkg-shlibdeps,
# setserial recommended (and matplotlib, below, with the Python module).
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = "$PACKAGE" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
field Depends | grep -q 'libc6' || fail "Depends lacks libc6 (dpkg-shlibdeps): '$(field Depends)'"
field Depends | grep -q 'libstdc++6' || fail "Depends lacks libstdc++6 (dpkg-shlibdeps): '$(field Depends)'"

# Contents.
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for path in \
    ./usr/bin/ORV_CAN_Flasher ./usr/bin/ORV_CAN_Flasher-second ./usr/bin/tessel-sim \
    ./usr/include/tessel/tessel.h ./usr/include/tessel/updateGroup.h ./usr/include/tessel/dx45.h ./usr/include/tessel/usbDevice.h \
    ./usr/include/tessel/output.h ./usr/include/tessel/wire.h ./usr/include/tessel/threadAnnotations.h \
    ./usr/include/tessel/result.h \
    ./usr/include/tessel/uploader.h ./usr/include/tessel/firmwareImage.h \
    "./usr/lib/$multiarch/libtessel.a" "./usr/lib/$multiarch/libtessel.so.$version" \
    "./usr/lib/$multiarch/libtessel-upload.a" "./usr/lib/$multiarch/libtessel-upload.so.$version" \
    "./usr/lib/$multiarch/cmake/Tessel/TesselConfig.cmake" \
    "./usr/lib/$multiarch/cmake/Tessel/TesselConfigVersion.cmake" \
    "./usr/lib/$multiarch/cmake/Tessel/TesselTargets.cmake" \
    "./usr/lib/$multiarch/pkgconfig/tessel.pc" "./usr/lib/$multiarch/pkgconfig/tessel-upload.pc" \
    ./usr/lib/udev/rules.d/60-tessel.rules \
    ./usr/share/man/man1/ORV_CAN_Flasher.1.gz ./usr/share/man/man1/ORV_CAN_Flasher-second.1.gz \
    ./usr/share/man/man1/tessel-sim.1.gz ./usr/share/man/man1/tessel.1.gz \
    ./usr/share/doc/$PACKAGE/copyright ./usr/share/doc/$PACKAGE/changelog.Debian.gz; do
  grep -qxF -- "$path" <<<"$contents" || fail "$path is not in the package"
done
! grep -q 'monotonicClock.h' <<<"$contents" || fail "an internal header is in the package"
# The Python module and the `tessel` tool are in the package when the build had
# pybind11; then the package needs the Python it was built for, and recommends
# matplotlib for `tessel plot`.
with_python=no
recommends=setserial
if grep -qxF ./usr/bin/tessel <<<"$contents"; then
  with_python=yes
  recommends="setserial, python3-matplotlib"
  grep -qxF ./usr/share/bash-completion/completions/tessel <<<"$contents" ||
    fail "the bash completion of tessel is not in the package"
  field Depends | grep -q 'python3 (>= ' || fail "the Python module is packaged but Depends lacks python3"
  # The page `tessel view` serves, and its charting library with its licence.
  for path in index.html view.js view.css vendor/uplot/uPlot.iife.min.js vendor/uplot/uPlot.min.css \
      vendor/uplot/LICENSE vendor/uplot/VERSION; do
    grep -qxF -- "./usr/lib/python3/dist-packages/tessel/web/$path" <<<"$contents" ||
      fail "tessel/web/$path (the view's page) is not in the package"
  done
fi
[ "$(field Recommends)" = "$recommends" ] || fail "Recommends is '$(field Recommends)', not '$recommends'"

# The files as packaged: the udev rule, the man pages, the library's SONAME,
# the change log's version, the shlibs file that names the library.
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"
changelog_version=$(zcat "$scratch/root/usr/share/doc/$PACKAGE/changelog.Debian.gz" | sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "changelog.Debian.gz starts with version '$changelog_version', the project's is $version"
expected_shlibs="libtessel ${version%.*} $PACKAGE (= $version)
libtessel-upload ${version%.*} $PACKAGE (= $version)"
[ "$(cat "$scratch/control/shlibs")" = "$expected_shlibs" ] || fail "shlibs is '$(cat "$scratch/control/shlibs")'"
grep -q '^SUBSYSTEM=="tty", ATTRS{idVendor}=="0069", ATTRS{idProduct}=="1000", GROUP="dialout", MODE="0660", ENV{ID_MM_DEVICE_IGNORE}="1"$' \
  "$scratch/root/usr/lib/udev/rules.d/60-tessel.rules" || fail "the udev rule is not the adapter's"
soname=$(readelf -d "$scratch/root/usr/lib/$multiarch/libtessel.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libtessel.so.${version%.*}" ] || fail "SONAME is '$soname'"
if command -v man >/dev/null; then
  for page in "$scratch"/root/usr/share/man/man1/*.1.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l $(basename "$page"): $warnings"
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^EXIT STATUS' || fail "$(basename "$page") has no EXIT STATUS"
  done
fi

# Install with dpkg where that leaves the machine as it was found; otherwise run
# the unpacked files.
if [ "$(id -u)" -eq 0 ] && command -v dpkg >/dev/null &&
   [ "$(dpkg-query -W -f='${db:Status-Status}' "$PACKAGE" 2>/dev/null)" != installed ]; then
  echo "== installing $deb"
  installed=yes
  if command -v apt-get >/dev/null; then
    apt-get install -y --no-install-recommends "$deb"
  else
    dpkg -i "$deb"
  fi
  bindir=/usr/bin
else
  echo "== not installing (not root, or $PACKAGE already installed): running from $scratch/root"
  bindir=$scratch/root/usr/bin
fi
export PATH="$bindir:$PATH"
[ "$(command -v ORV_CAN_Flasher)" = "$bindir/ORV_CAN_Flasher" ] || fail "ORV_CAN_Flasher is not the packaged one"
[ "$(command -v tessel-sim)" = "$bindir/tessel-sim" ] || fail "tessel-sim is not the packaged one"

# --help exits 255 by design: the usage lines are what count.
echo "== ORV_CAN_Flasher --help"
status=0
out=$(ORV_CAN_Flasher --help) || status=$?
echo "$out"
[ "$status" -eq 255 ] || fail "ORV_CAN_Flasher --help exited $status, not 255"
grep -q '^usage: ./ORV_CAN_Flasher \[--id <id> --baud <baud> \[--wait\]\]' <<<"$out" || fail "no usage line from --help"

if [ "$with_python" = yes ] && [ "$installed" = yes ]; then
  # Run as a user would, with bytecode writing on: the package was compiled
  # when it was installed, and whatever Python writes now must go with it.
  echo "== tessel --help and import tessel (the Python tool and module)"
  env -u PYTHONDONTWRITEBYTECODE tessel --help >/dev/null || fail "the installed tessel tool does not start"
  env -u PYTHONDONTWRITEBYTECODE /usr/bin/python3 -c 'import tessel, tessel.cli, tessel.plot, tessel.view' ||
    fail "the installed Python module does not import"
  find /usr/lib/python3/dist-packages/tessel -name '*.pyc' | grep -q . ||
    fail "the Python package was not byte-compiled when installed (py3compile)"
  echo "== tessel view serves its page and charting library from the package"
  out=$(tessel-sim run --drive 10 -- /usr/bin/python3 -c '
import subprocess, sys, urllib.request
tool = subprocess.Popen(["tessel", "view", "10", "--port", "0", "--seconds", "60"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
url = tool.stdout.readline().strip()
for path in ("", "view.js", "vendor/uplot/uPlot.iife.min.js", "vendor/uplot/LICENSE"):
    with urllib.request.urlopen(url + path, timeout=30) as answer:
        print(url + path, answer.status, len(answer.read()), "bytes")
tool.send_signal(2)
status = tool.wait(timeout=30)
print("tessel view ended with", status, "at SIGINT")
sys.exit(0 if status == 130 else 1)' 2>&1) || fail "the installed tessel view did not serve its page (or end with 130 at SIGINT): $out"
  echo "$out"

  # The README's quick start, as far as no hardware allows: the package is in,
  # then doctor, adapters, scan and flash against a virtual adapter.
  echo "== the quick start on a virtual adapter: tessel doctor"
  status=0
  out=$(tessel-sim run --drive 10 -- tessel doctor 2>&1) || status=$?
  echo "$out"
  grep -qx 'ok   adapters: /dev/ttyACM0 (by-id /dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00)' <<<"$out" ||
    fail "tessel doctor does not list the virtual adapter with its by-id link"
  grep -q '^ok   udev rule: /usr/lib/udev/rules.d/60-tessel.rules ' <<<"$out" ||
    fail "tessel doctor does not find the package's udev rule"
  grep -q "^ok   module: tessel $version .* from /usr/lib/python3/dist-packages/tessel," <<<"$out" ||
    fail "tessel doctor does not find the packaged module with the packaged library"
  # The virtual adapter's node is a pseudo-terminal no udev rule ever saw, so
  # the rule is not applied to it (and, on the machine, setserial may be
  # missing, ModemManager may run): nothing else may fail.
  unexpected=$(grep '^FAIL' <<<"$out" |
               grep -v -e '^FAIL udev rule on /dev/ttyACM0: ' -e '^FAIL setserial: ' -e '^FAIL ModemManager on ' || true)
  [ -z "$unexpected" ] || fail "tessel doctor failed checks a virtual adapter passes: $unexpected"
  [ "$status" -eq 1 ] || fail "tessel doctor exited $status with a check failed"
  echo "== the quick start: tessel adapters, tessel scan"
  out=$(tessel-sim run --drive 10 --drive 11 -- sh -c 'tessel adapters && tessel scan --baud 1M' 2>&1) ||
    fail "tessel adapters or tessel scan failed: $out"
  echo "$out"
  grep -q '^/dev/ttyACM0 .*free' <<<"$out" || fail "tessel adapters does not list /dev/ttyACM0 as free"
  [ "$(grep -x '1[01]' <<<"$out" | tr '\n' ' ')" = "10 11 " ] || fail "tessel scan did not print 10 and 11"
  echo "== the quick start: tessel flash 10 --image dx45_first.hex"
  image=$BUILD_DIR/firmware/files/dx45_first
  mkdir "$scratch/flash"
  out=$(tessel-sim run --drive 10 --flash-dir "$scratch/flash" -- tessel flash 10 --image "$image.hex" 2>&1) ||
    fail "tessel flash against the virtual adapter failed: $out"
  echo "$out" | tail -n 2
  cmp -n "$(stat -c %s "$image.bin")" "$image.bin" "$scratch/flash/drive-10.bin" ||
    fail "the virtual drive does not hold the image tessel flash wrote"
fi

for flasher in ORV_CAN_Flasher ORV_CAN_Flasher-second; do
  echo "== tessel-sim run --drive 10 -- $flasher --id 10 --baud 1M"
  status=0
  out=$(tessel-sim run --drive 10 -- "$flasher" --id 10 --baud 1M 2>&1) || status=$?
  echo "$out" | tail -n 4
  echo "exit status $status"
  [ "$status" -eq 0 ] || { echo "$out"; fail "$flasher against the virtual adapter exited $status"; }
  grep -q '^\[TESSEL\] Flashing Complete\.$' <<<"$out" || fail "$flasher printed no 'Flashing Complete.'"
  grep -q "Tessel library version: v${version%.*}\$" <<<"$out" || fail "$flasher reports another library version"
done
# A project outside this one finds the packaged library with find_package and
# runs the update loop with it.
echo "== examples/consumer against the packaged library"
prefix_path=/usr
[ "$installed" = yes ] || prefix_path=$scratch/root/usr
if [ "$installed" = yes ]; then
  ldconfig -p | grep -q 'libtessel\.so\.2\.1 ' || fail "libtessel.so.2.1 is not in the ld.so cache (ldconfig trigger)"
fi
cmake -S examples/consumer -B "$scratch/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix_path" >/dev/null
cmake --build "$scratch/consumer"
status=0
out=$(tessel-sim run --drive 10 --drive 11 -- "$scratch/consumer/update_loop_example" 2>&1) || status=$?
echo "$out" | tail -n 3
echo "exit status $status"
[ "$status" -eq 0 ] || { echo "$out"; fail "the consumer's update loop example exited $status"; }

# Purged, nothing of the package stays: no file, and no folder that no other
# package owns (a __pycache__ folder left would keep `import tessel` working as
# an empty namespace package).
if [ "$installed" = yes ]; then
  echo "== purging $PACKAGE and looking for what it left"
  dpkg --purge "$PACKAGE" >/dev/null
  installed=no
  left=()
  while read -r path; do
    path=${path#.}
    path=${path%/}
    [ -n "$path" ] || continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then
      continue  # a folder another package owns too
    fi
    left+=("$path")
  done <<<"$contents"
  if [ ${#left[@]} -ne 0 ]; then
    for path in "${left[@]}"; do find "$path" -maxdepth 2; done
    fail "the purge left ${#left[@]} path(s) of the package (above)"
  fi
  if [ "$with_python" = yes ]; then
    out=$(/usr/bin/python3 -c 'import tessel' 2>&1) && fail "import tessel still works after the purge"
    grep -q "ModuleNotFoundError: No module named 'tessel'" <<<"$out" || fail "import tessel after the purge: $out"
  fi
  echo "the purge left nothing of $PACKAGE"
fi
echo "package-check: $deb built, installed, run and purged"
