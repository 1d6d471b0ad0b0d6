#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine. The
# package check needs dpkg-dev and file (cpack's Debian generator runs
# dpkg-shlibdeps on the ELF files it finds), man-db (man -l on the pages) and
# pkgconf (the installed tessel.pc); the test images need binutils (objcopy
# writes the stand-in as Intel HEX). Doxygen, for the docs target, is optional.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build libgtest-dev xxd python3 util-linux \
  dpkg-dev file man-db pkgconf binutils
# The Python bindings and the `tessel` drive tool: pybind11 and the headers of
# Debian's python3 (the interpreter they are built for), pytest for their
# tests, matplotlib for the tool's plots.
$SUDO apt-get install -y --no-install-recommends \
  pybind11-dev python3-dev python3-pytest python3-matplotlib
# The fuzz targets (clang with libFuzzer and the sanitizer runtimes), the
# static checks (clang-tidy, clang-format) and the memory check (valgrind).
$SUDO apt-get install -y --no-install-recommends \
  clang libclang-rt-14-dev clang-tidy clang-format valgrind
