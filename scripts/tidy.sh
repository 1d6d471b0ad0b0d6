#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the library, the tool, the
# virtual adapter and the Python bindings (pybind11's headers are system
# headers: their findings are not ours) with the compile commands of BUILD_DIR
# (default: build-tidy), two files at a time. Fails on any warning. Extra arguments go to clang-tidy
# (e.g. --fix).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-tidy}
CLANG_TIDY=${CLANG_TIDY:-clang-tidy}

# The compile commands are all it needs: no build.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

log="$BUILD_DIR/tidy.log"
git ls-files 'library/*.cpp' 'upload/*.cpp' 'flasher/*.cpp' 'sim/*.cpp' 'python/*.cpp' |
  xargs -P2 -n1 "$CLANG_TIDY" -p "$BUILD_DIR" --quiet "$@" >"$log" 2>&1 || true

findings=$(grep -cE '(warning|error):' "$log" || true)
if [ "$findings" -ne 0 ]; then
  grep -E -A3 '(warning|error):' "$log"
  echo "clang-tidy: $findings finding(s) (full output: $log)"
  exit 1
fi
echo "clang-tidy: no findings in $(git ls-files 'library/*.cpp' 'upload/*.cpp' 'flasher/*.cpp' 'sim/*.cpp' 'python/*.cpp' | wc -l) files"
