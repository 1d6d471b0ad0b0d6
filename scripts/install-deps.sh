#!/usr/bin/env bash
# Installs the Debian packages the build needs on a fresh Debian machine.
#   scripts/install-deps.sh         what building and running the tools and the
#                                   README's examples need: the compiler, CMake,
#                                   Ninja, xxd, Python and binutils (the images),
#                                   pybind11 with Debian's Python headers (the
#                                   Python module) and matplotlib (`tessel plot`)
#   scripts/install-deps.sh --all   also what the tests and checks need (the test
#                                   command runs this itself)
#   scripts/install-deps.sh --cross arm64
#                                   what building for arm64 and running that build
#                                   under emulation need (scripts/cross-build.sh
#                                   runs this itself): the build packages, the
#                                   cross compiler, qemu-user, and the arm64
#                                   libraries through Debian's multiarch (the
#                                   arm64 architecture is added to dpkg first)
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
# the memory check valgrind; the tests of `tessel view` read its page with
# headless chromium; the fleet example's test runs its playbook with ansible;
# pyflakes and mypy check the Python code. Doxygen, for the docs target, is
# optional.
TEST_PACKAGES=(
  libgtest-dev python3-pytest chromium ansible pyflakes3 mypy
  dpkg-dev file man-db pkgconf
  clang libclang-rt-14-dev clang-tidy clang-format valgrind
)

# The cross compiler and its binutils; qemu-aarch64 runs the build's programs
# (with the arm64 loader and C library of libc6:arm64); the arm64 C and C++
# run-time libraries, Python's headers and library (libpython3-dev:arm64 brings
# the arm64 standard library that the emulated interpreter of
# scripts/arm64-check.sh runs with) and GoogleTest. dpkg must know the arm64
# run-time libraries for dpkg-shlibdeps to name the package's dependencies
# (cpack; dpkg-dev), and file tells the programs' architecture.
CROSS_ARM64_PACKAGES=(
  g++-aarch64-linux-gnu qemu-user dpkg-dev file
  libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64
  libpython3-dev:arm64 libgtest-dev:arm64
)

usage() { echo "usage: $0 [--all | --cross arm64]" >&2; exit 2; }
foreign_architecture=""
case "${1:-}" in
  "") packages=("${BUILD_PACKAGES[@]}") ;;
  --all) packages=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  --cross)
    [ "${2:-}" = arm64 ] || usage
    foreign_architecture=arm64
    packages=("${BUILD_PACKAGES[@]}" "${CROSS_ARM64_PACKAGES[@]}")
    ;;
  *) usage ;;
esac

# Whether dpkg lists the package as installed for the architecture it names
# (name:arch), else for the machine's own; an architecture-independent package
# counts for any. With a foreign architecture added, a plain name may match a
# package of each architecture, one line each.
native_architecture=$(dpkg --print-architecture)
is_installed() {
  local wanted=$native_architecture
  case "$1" in *:*) wanted=${1##*:} ;; esac
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$1" 2>/dev/null |
    grep -xE "installed ($wanted|all)" >/dev/null
}

# The packages dpkg does not list as installed.
missing=()
for package in "${packages[@]}"; do
  is_installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
if [ -n "$foreign_architecture" ] && ! dpkg --print-foreign-architectures | grep -qxF "$foreign_architecture"; then
  echo "install-deps: adding the architecture $foreign_architecture to dpkg"
  $SUDO dpkg --add-architecture "$foreign_architecture"
fi
echo "install-deps: installing ${missing[*]}"
apt update
# A foreign architecture's packages can conflict with the machine's own (the
# arm64 python3 would replace the amd64 one): apt is asked first what it would
# remove, and nothing may be.
if [ -n "$foreign_architecture" ]; then
  removals=$(apt install -s --no-install-recommends "${missing[@]}" | sed -n 's/^Remv \([^ ]*\).*/\1/p')
  if [ -n "$removals" ]; then
    echo "install-deps: installing ${missing[*]} would remove: $removals; not installing" >&2
    exit 1
  fi
fi
apt install -y --no-install-recommends "${missing[@]}"
