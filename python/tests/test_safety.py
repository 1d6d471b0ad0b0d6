"""What the tool leaves the drives doing when a command's answer goes missing
or a stop signal comes while it is awaited, at each step of a run's set-up and
clean-up; judged on what the virtual drives hold after the run (tessel-sim's
--drive-state) and on what reached them (its record)."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from conftest import Sim, SimRun, drive_states, hex_bytes

BOTH = ["--drive", "10", "--drive", "11"]
# Both drives enabled in velocity mode under the default CAN watchdog (250
# ms during the run, none after it); patient, so that only the fault ends it.
MONITOR = ["monitor", "10", "11", "--seconds", "0.5", "--enable", "--mode", "velocity",
           "--velocity", "1", "--stale-after", "10"]
RUN_WATCHDOG_MS = "250"


def run_with_fault(sim: Sim, tmp_path: Path, fault: str,
                   arguments: list[str] = MONITOR) -> tuple[SimRun, dict[int, dict[str, str]]]:
    states = tmp_path / "drives"
    run = sim.run([*BOTH, "--fault", fault, "--drive-state", str(states)],
                  [sys.executable, "-m", "tessel", *arguments])
    return run, drive_states(states)


def tool_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("tessel:")]


# Each command of the set-up, as the virtual adapter counts them by kind (3
# registration, 4 drive command, 5 CAN configuration, 6 the loop's start).
SET_UP = [
    ("drive 10's registration", "3@1"),
    ("drive 10's mode", "4@1"),
    ("drive 10's watchdog", "5@1"),
    ("drive 10's enable", "4@2"),
    ("drive 11's registration", "3@2"),
    ("drive 11's mode", "4@3"),
    ("drive 11's watchdog", "5@2"),
    ("drive 11's enable", "4@4"),
    ("the loop's start", "6@1"),
]
# A lost answer ends the run as a drive failure, a signal as a stop.
FAULTS = [("its answer lost", "silent", 1), ("Ctrl-C while it is awaited", "signal=INT", 130)]


@pytest.mark.parametrize("fault, status", [(action, status) for _what, action, status in FAULTS],
                         ids=[what for what, _action, _status in FAULTS])
@pytest.mark.parametrize("step", [step for _what, step in SET_UP],
                         ids=[what for what, _step in SET_UP])
def test_every_command_sent_in_the_set_up_counts(sim: Sim, tmp_path: Path, step: str,
                                                 fault: str, status: int) -> None:
    run, held = run_with_fault(sim, tmp_path, f"{step}:{fault}")
    assert run.returncode == status, run.stderr
    assert "Traceback" not in run.stderr
    # Whatever reached a drive was undone: none is left enabled, and every
    # watchdog armed for the run is set back to none once the drive's
    # disable was acknowledged.
    assert sorted(held) == [10, 11]
    for drive_id, state in held.items():
        assert (state["enabled"], state["watchdog_ms"]) == ("0", "0"), (drive_id, held,
                                                                        run.stderr)


def test_a_drive_whose_disable_went_unanswered_keeps_the_runs_watchdog(sim: Sim,
                                                                       tmp_path: Path) -> None:
    # The set-up sends four drive commands; the fifth is drive 10's disable.
    run, held = run_with_fault(sim, tmp_path, "4@5:silent")
    assert run.returncode == 1, run.stderr
    assert tool_lines(run.stderr)[-1] == \
        "tessel: drive 10: disabling after the run failed: the drive refused or did not answer"
    # Not set back: the run's watchdog stops it once nothing talks to it.
    assert held[10]["watchdog_ms"] == RUN_WATCHDOG_MS, held
    assert (held[11]["enabled"], held[11]["watchdog_ms"]) == ("0", "0"), held


def test_a_stop_signal_during_the_clean_up_does_not_cut_it_short(sim: Sim,
                                                                tmp_path: Path) -> None:
    run, held = run_with_fault(sim, tmp_path, "4@5:signal=INT")
    assert run.returncode == 130, run.stderr
    assert tool_lines(run.stderr)[-1] == "tessel: interrupted; drives 10, 11 disabled"
    for drive_id, state in held.items():
        assert (state["enabled"], state["watchdog_ms"]) == ("0", "0"), (drive_id, held)


def test_the_single_enable_arms_first_and_an_unanswered_arming_sends_no_enable(
        sim: Sim, tmp_path: Path) -> None:
    run, held = run_with_fault(sim, tmp_path, "5@1:silent",
                               ["enable", "10", "--watchdog", "300"])
    assert run.returncode == 1, run.stderr
    enable = hex_bytes("04 03 01 0a 00 01 00 01")
    assert not any(request.startswith(enable) for request in run.wire.requests)
    assert held[10]["enabled"] == "0"
