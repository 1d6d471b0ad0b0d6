"""The module from a virtual environment made from the interpreter it was built for.

The Debian package puts the package in /usr/lib/python3/dist-packages, which
only a venv made with --system-site-packages searches; the module built for
the interpreter loads in such a venv's interpreter and talks to an adapter.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tessel
from conftest import Sim

# Where the Debian package installs the Python package: <prefix>/lib/python3/dist-packages
# of the interpreter it is built for (/usr/lib/python3/dist-packages for /usr/bin/python3).
PACKAGE_FOLDERS = [folder for folder in sys.path if folder.endswith("/lib/python3/dist-packages")]
BUILT_PACKAGE_PARENT = str(Path(tessel.__file__).resolve().parents[1])


def make_venv(folder: Path, *options: str) -> Path:
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", *options, str(folder)],
                   check=True, capture_output=True, timeout=120)
    return folder / "bin" / "python"


def search_path_of(python: Path) -> list[str]:
    done = subprocess.run([str(python), "-c", "import json, sys; print(json.dumps(sys.path))"],
                          check=True, capture_output=True, text=True, timeout=60,
                          env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    return json.loads(done.stdout)


@pytest.mark.skipif(not PACKAGE_FOLDERS,
                    reason="not a Debian interpreter (no lib/python3/dist-packages)")
@pytest.mark.parametrize("options, searches_package_folder", [
    (("--system-site-packages",), True),
    ((), False),
])
def test_only_a_venv_with_system_site_packages_searches_where_the_package_installs(
        tmp_path: Path, options: tuple[str, ...], searches_package_folder: bool) -> None:
    python = make_venv(tmp_path / "venv", *options)
    assert (PACKAGE_FOLDERS[0] in search_path_of(python)) == searches_package_folder


def test_the_built_module_loads_and_scans_in_a_venv(sim: Sim, tmp_path: Path) -> None:
    python = make_venv(tmp_path / "venv", "--system-site-packages")
    script = ("import sys, tessel; "
              "print(sys.prefix); print(tessel.__file__); "
              "t = tessel.Tessel('1M', False); print(t.ping()); t.close()")
    run = sim.run(["--drive", "10", "--drive", "12"],
                  ["env", f"PYTHONPATH={BUILT_PACKAGE_PARENT}", str(python), "-c", script])
    assert run.returncode == 0, run.stderr
    prefix, module, ids = run.stdout.splitlines()
    assert Path(prefix) == tmp_path / "venv"
    assert module.startswith(BUILT_PACKAGE_PARENT)
    assert ids == "[10, 12]"
    # The scan reached the virtual adapter through the venv's interpreter.
    assert run.wire.requests_of_kind(1)
