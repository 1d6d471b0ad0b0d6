#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build libgtest-dev xxd python3 util-linux
# The Python bindings and the `tessel` drive tool: pybind11 and the headers of
# Debian's python3 (the interpreter they are built for), pytest for their
# tests, matplotlib for the tool's plots.
$SUDO apt-get install -y --no-install-recommends \
  pybind11-dev python3-dev python3-pytest python3-matplotlib
