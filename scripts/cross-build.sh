#!/usr/bin/env bash
# Builds the tools (both ORV_CAN_Flasher builds), the library (static and
# shared), the virtual adapter and the Python module for another architecture
# with Debian's cross compiler, and makes the Debian package for it:
#   scripts/cross-build.sh arm64           Release build, prefix /usr, in
#                                          build-arm64; makes
#                                          orv-can-flasher_<version>_arm64.deb there
#   scripts/cross-build.sh arm64 --tests   a RelWithDebInfo build with the tests
#                                          (as the plain suite builds), in
#                                          build-arm64-tests; they run under
#                                          qemu-aarch64 (scripts/arm64-check.sh)
# It installs what it needs first (scripts/install-deps.sh --cross arm64: the
# cross compiler, qemu-user and the arm64 libraries through Debian's multiarch).
# BUILD_DIR chooses the build folder; WERROR=ON builds with -Werror.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 arm64 [--tests]" >&2; exit 2; }
fail() { echo "cross-build: $*" >&2; exit 1; }

[ $# -ge 1 ] || usage
case "$1" in
  arm64) triplet=aarch64-linux-gnu; elf_machine="ARM aarch64" ;;
  *) usage ;;
esac
architecture=$1
shift
testing=OFF
build_type=Release
folder=build-$architecture
case "${1:-}" in
  "") ;;
  --tests) testing=ON; build_type=RelWithDebInfo; folder=build-$architecture-tests; shift ;;
  *) usage ;;
esac
[ $# -eq 0 ] || usage
BUILD_DIR=${BUILD_DIR:-$folder}

scripts/install-deps.sh --cross "$architecture"

# Debian's interpreter for the target, run under qemu to write the tool's bash
# completion (and by scripts/arm64-check.sh). python3.X-minimal:arm64 cannot be
# installed beside the machine's own (both are /usr/bin/python3.X): it is taken
# out of its package, of the version of the arm64 standard library that
# libpython3-dev:arm64 installed, and runs with that library.
python_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
python_package_version=$(dpkg-query -W -f='${Version}' "libpython$python_version-minimal:$architecture")
python_root=$BUILD_DIR/target-python/$python_package_version
target_python=$python_root/usr/bin/python$python_version
if [ ! -x "$target_python" ]; then
  download=$(mktemp -d -t cross-build.XXXXXX)
  trap 'rm -rf "$download"' EXIT
  # Fetched as root into a folder of root's: apt's own download user could not
  # write there (apt would say so and fetch it as root all the same).
  (cd "$download" && apt-get download -o APT::Sandbox::User=root \
    "python$python_version-minimal:$architecture=$python_package_version")
  rm -rf "$BUILD_DIR/target-python"
  mkdir -p "$python_root"
  dpkg-deb -x "$download"/*.deb "$python_root"
fi
target_python=$(realpath "$target_python")

# The library goes to /usr/lib/<triplet>, as in the machine's own package
# (GNUInstallDirs chooses that folder by itself only when not cross-compiling).
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-$triplet.cmake" \
  -DCMAKE_BUILD_TYPE=$build_type -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triplet" \
  -DBUILD_TESTING=$testing -DWERROR="${WERROR:-OFF}" -DTESSEL_TARGET_PYTHON="$target_python"
cmake --build "$BUILD_DIR" -j2
file -L "$BUILD_DIR/first/ORV_CAN_Flasher" | grep -q "$elf_machine" ||
  fail "the flasher is not an $elf_machine program: $(file -L "$BUILD_DIR/first/ORV_CAN_Flasher")"
if [ "$testing" = ON ]; then
  echo "cross-build: $BUILD_DIR built for $architecture with the tests"
  exit 0
fi

# The package: cpack as for the machine's own package; dpkg-shlibdeps finds the
# target's libraries among the multiarch packages that dpkg knows.
rm -f "$BUILD_DIR"/*.deb
log=$(cd "$BUILD_DIR" && DEB_HOST_ARCH=$architecture cpack -G DEB 2>&1) || { echo "$log"; fail "cpack failed"; }
echo "$log"
! grep -qi 'warning' <<<"$log" || fail "cpack warned (above)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
deb=$BUILD_DIR/orv-can-flasher_${version}_$architecture.deb
[ -f "$deb" ] || fail "cpack made no $deb: $(ls "$BUILD_DIR"/*.deb 2>/dev/null)"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$architecture" ] ||
  fail "$deb is for '$(dpkg-deb --field "$deb" Architecture)'"
echo "cross-build: $deb ($(dpkg-deb --field "$deb" Depends))"
