#!/usr/bin/env bash
# Fails when Debian's pyflakes or mypy finds a fault in the Python package or
# its tests (python/tessel, python/tests); mypy's settings are python/mypy.ini.
# The compiled module need not be built: mypy takes it as untyped.
set -euo pipefail
cd "$(dirname "$0")/../python"
/usr/bin/python3 -m pyflakes tessel tests
echo "pyflakes: no fault in python/tessel and python/tests"
# No cache: the check leaves nothing behind in the tree.
/usr/bin/python3 -m mypy --config-file mypy.ini --cache-dir /dev/null tessel tests
