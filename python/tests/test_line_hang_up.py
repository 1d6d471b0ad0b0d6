"""The module never hangs the adapter's line up. A real adapter's line starts
with HUPCL set and only the host holds it open, so the host's last close
lowers its modem lines (and may reset the adapter): the node must stay open
from the module's check to the library's open, and be closed with HUPCL
cleared. Under `--hang-ups` the virtual adapter's line is like that, and
tessel-sim counts the closes that hung it up."""

from __future__ import annotations

from pathlib import Path

import pytest

from conftest import ONE_DRIVE, Sim

PLAIN_OPEN_AND_CLOSE = (
    "import os\n"
    "os.close(os.open('/dev/ttyACM0', os.O_RDWR | os.O_NOCTTY))\n")
SCAN = (
    "import tessel\n"
    "adapter = tessel.Tessel('1M', False)\n"
    "print(adapter.ping())\n")


@pytest.mark.parametrize("script, output, hang_ups", [
    pytest.param(PLAIN_OPEN_AND_CLOSE, "", 1, id="a plain open and close"),
    pytest.param(SCAN + "adapter.close()\n", "[10]", 0, id="Tessel closed"),
    pytest.param(SCAN + "del adapter\n", "[10]", 0, id="Tessel deleted"),
    pytest.param(SCAN, "[10]", 0, id="Tessel open when the script ends"),
])
def test_only_a_plain_close_hangs_the_line_up(sim: Sim, tmp_path: Path, script: str,
                                              output: str, hang_ups: int) -> None:
    count = tmp_path / "hang-ups"
    run = sim.python(script, sim_options=(*ONE_DRIVE, "--hang-ups", str(count)))
    assert run.returncode == 0, run.stderr
    # The adapter answered the scan: the module had the line open.
    assert run.stdout.strip() == output
    assert int(count.read_text()) == hang_ups
