"""An adapter that goes away (unplugged: the virtual adapter's `vanish` fault
closes its line as the request arrives) at any step of any subcommand but
flash: the tool ends with status 3 and the one adapter-gone line, never as a
drive that refused."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from conftest import REPOSITORY, Sim

EXAMPLE_PROFILE = str(REPOSITORY / "examples" / "drive-profile.toml")
MONITOR = ["monitor", "10", "--seconds", "1", "--enable", "--mode", "velocity",
           "--stale-after", "10"]

# The step, the subcommand and the request the adapter vanishes at (K@N: the
# N-th request of kind K; 9 reset, 2 data rate, 1 scan, 3 registration,
# 4 drive command, 5 CAN configuration, 6 the loop's start).
STEPS = [
    ("start-up: the reset", ["blink", "10"], "9@1"),
    ("start-up: the data rate", ["scan"], "2@1"),
    ("scan", ["scan"], "1@1"),
    ("scan --detail: a drive's text", ["scan", "--detail"], "4@1"),
    ("blink", ["blink", "10"], "4@1"),
    ("disable: the registration", ["disable", "10"], "3@1"),
    ("enable: the watchdog", ["enable", "10", "--watchdog", "300"], "5@1"),
    ("diag", ["diag", "10"], "4@1"),
    ("set-can", ["set-can", "10", "--new-id", "12", "--new-baud", "1M", "--watchdog", "0"],
     "5@1"),
    ("apply", ["apply", EXAMPLE_PROFILE], "5@1"),
    ("apply --save: the save", ["apply", EXAMPLE_PROFILE, "--save"], "4@3"),
    ("monitor's set-up: the registration", MONITOR, "3@1"),
    ("monitor's set-up: the mode", MONITOR, "4@1"),
    ("monitor's set-up: the watchdog", MONITOR, "5@1"),
    ("monitor's set-up: the enable", MONITOR, "4@2"),
    ("monitor's start-up: the loop's start", MONITOR, "6@1"),
    ("record's start-up: the loop's start",
     ["record", "10", "--seconds", "1", "--out", "-", "--stale-after", "10"], "6@1"),
    ("view's set-up: the registration", ["view", "10", "--port", "0", "--seconds", "1"], "3@1"),
]


@pytest.mark.parametrize("command, request_at", [(command, at) for _step, command, at in STEPS],
                         ids=[step for step, _command, _at in STEPS])
def test_an_adapter_gone_at_any_step_is_said_to_be_gone(sim: Sim, tmp_path: Path,
                                                        command: list[str],
                                                        request_at: str) -> None:
    run = sim.run(["--drive", "10", "--drive", "11", "--fault", f"{request_at}:vanish"],
                  [sys.executable, "-m", "tessel", *command])
    assert run.returncode == 3, run.stderr
    assert "Traceback" not in run.stderr
    said = [line for line in run.stderr.splitlines() if line.startswith("tessel:")]
    gone = [line for line in said if line.startswith("tessel: the adapter is gone")]
    assert gone == said[-1:], said
    assert not any("refused or did not answer" in line for line in said), said
    # It went at that request: nothing reached it after.
    kind = int(request_at.split("@")[0])
    assert run.wire.requests[-1][0] == kind, run.wire.requests[-3:]
