#!/usr/bin/env bash
# Configures and builds everything into BUILD_DIR (default: build).
# Extra arguments go to cmake, e.g. -DSANITIZE=address,undefined.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja "$@"
cmake --build "$BUILD_DIR" -j2
