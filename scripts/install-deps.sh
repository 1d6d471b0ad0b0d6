#!/usr/bin/env bash
# Installs the Debian packages the build needs on a fresh Debian machine.
#   scripts/install-deps.sh         what building and running the tools and the
#                                   README's examples need: the compiler, CMake,
#                                   Ninja, xxd, Python and binutils (the images),
#                                   pybind11 with Debian's Python headers (the
#                                   Python module) and matplotlib (`tessel plot`)
#   scripts/install-deps.sh --all   also what the tests and checks need (the test
#                                   command runs this itself)
# Packages already installed are left alone; when all are there, apt is not
# called at all (no package list update, no network).
set -euo pipefail

BUILD_PACKAGES=(
  # binutils: objcopy writes the stand-in image files as Intel HEX and ELF.
  build-essential cmake ninja-build xxd python3 util-linux binutils
  # The Python bindings and the `tessel` drive tool: pybind11 and the headers
  # of Debian's python3 (the interpreter they are built for); matplotlib for
  # `tessel plot`.
  pybind11-dev python3-dev python3-matplotlib
)
# GoogleTest; pytest for the Python tests; the package check needs dpkg-dev
# and file (cpack's Debian generator runs dpkg-shlibdeps on the ELF files it
# finds), man-db (man -l on the pages) and
# pkgconf (the installed tessel.pc); the fuzz targets need clang with libFuzzer
# and the sanitizer runtimes; the static checks clang-tidy and clang-format;
# the memory check valgrind. Doxygen, for the docs target, is optional.
TEST_PACKAGES=(
  libgtest-dev python3-pytest
  dpkg-dev file man-db pkgconf
  clang libclang-rt-14-dev clang-tidy clang-format valgrind
)

case "${1:-}" in
  "") packages=("${BUILD_PACKAGES[@]}") ;;
  --all) packages=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

# The packages dpkg does not list as installed.
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
