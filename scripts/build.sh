#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build).
#   scripts/build.sh [CMAKE-ARGS...]           everything: tools, library, Python
#                                              module, tests and benchmarks
#   scripts/build.sh --tools [CMAKE-ARGS...]   only the tools, the library, the
#                                              virtual adapter and the Python
#                                              module (no GoogleTest needed)
# CMAKE-ARGS go to cmake, e.g. -DSANITIZE=address,undefined; they come after
# the script's own, so -DBUILD_TESTING=... given there wins.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
testing=ON
if [ "${1:-}" = --tools ]; then
  testing=OFF
  shift
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DBUILD_TESTING=$testing "$@"
cmake --build "$BUILD_DIR" -j2
