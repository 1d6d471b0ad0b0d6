"""`tessel apply PROFILE.toml`: what the virtual drives were sent (the
adapter's record) when a profile is applied, saved, dry-run or refused."""

from __future__ import annotations

import struct
from pathlib import Path

import pytest

from conftest import REPOSITORY, Sim, Wire, hex_bytes

EXAMPLE = REPOSITORY / "examples" / "drive-profile.toml"
BOTH = ["--drive", "10", "--drive", "11"]


def limit(drive: int, amps: float) -> bytes:
    return hex_bytes(f"04 06 01 {drive:02x} 00 04 00") + struct.pack("<f", amps)


def mode(drive: int, number: int) -> bytes:
    return hex_bytes(f"04 03 01 {drive:02x} 00 02 00 {number:02x}")


def watchdog(drive: int, ms: int) -> bytes:
    # The CAN configuration with the drive's own id and the bus's 1 Mbit/s.
    return (hex_bytes(f"05 0a 01 {drive:02x} 00 20 00 {drive:02x} 00 40 42 0f 00")
            + ms.to_bytes(2, "little"))


def save(drive: int) -> bytes:
    return hex_bytes(f"04 02 01 {drive:02x} 00 21 00")


# The example's values, in the order they are sent.
EXAMPLE_FRAMES = [watchdog(10, 250), limit(10, 2.5), mode(10, 1), limit(11, 1.5), mode(11, 2)]


def assert_sent(wire: Wire, expected: list[bytes]) -> None:
    sent = wire.requests_of_kind(4, 5)
    assert len(sent) == len(expected), sent
    for request, frame in zip(sent, expected):
        assert request.startswith(frame), (request.hex(" "), frame.hex(" "))


@pytest.mark.parametrize("save_option, expected", [
    ([], EXAMPLE_FRAMES),
    # Each drive saved once all its values were taken.
    (["--save"], [*EXAMPLE_FRAMES[:3], save(10), *EXAMPLE_FRAMES[3:], save(11)]),
])
def test_the_example_profile_is_applied(sim: Sim, save_option: list[str],
                                        expected: list[bytes]) -> None:
    run = sim.tool(["apply", str(EXAMPLE), *save_option], sim_options=BOTH)
    assert (run.returncode, run.stdout) == (0, ""), run.stderr
    assert_sent(run.wire, expected)


def test_dry_run_sends_nothing_and_prints_what_would_be_sent(sim: Sim) -> None:
    run = sim.tool(["apply", str(EXAMPLE), "--dry-run", "--save"], sim_options=BOTH)
    assert run.returncode == 0, run.stderr
    assert run.wire.requests == [], "the adapter was not even opened"
    assert run.stdout.splitlines() == [
        "drive 10: CAN watchdog 250 ms", "drive 10: current limit 2.5 A",
        "drive 10: control mode position", "drive 10: save the configuration in flash",
        "drive 11: current limit 1.5 A", "drive 11: control mode velocity",
        "drive 11: save the configuration in flash"]


BAD = """
[10]
current_limit = 2.0
mode = "fast"
[11]
current_limit = 1e9
watchdog_ms = 70000
id = 12
[3000]
mode = "idle"
[12]
watchdog_ms = 1.5
"""


def test_a_profile_with_bad_values_sends_nothing_and_names_each(sim: Sim,
                                                                tmp_path: Path) -> None:
    profile = tmp_path / "robot.toml"
    profile.write_text(BAD)
    run = sim.tool(["apply", str(profile), "--save"], sim_options=BOTH)
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.wire.requests == []
    said = run.stderr.splitlines()
    for where in ("[10] mode:", "[11] current_limit:", "[11] watchdog_ms:", "[11] id:",
                  "[3000]:", "[12] watchdog_ms:"):
        assert sum(line.startswith(f"tessel: {profile}: {where}") for line in said) == 1, \
            (where, said)
    assert said[-1] == "tessel: nothing was sent"
    assert not any("current_limit: " in line and "[10]" in line for line in said), \
        "a good value is not named"


@pytest.mark.parametrize("text", ["[10\ncurrent_limit = 1", ""])
def test_a_file_that_is_no_profile_is_refused(sim: Sim, tmp_path: Path, text: str) -> None:
    profile = tmp_path / "robot.toml"
    profile.write_text(text)
    run = sim.tool(["apply", str(profile)], sim_options=BOTH)
    assert run.returncode == 2 and run.wire.requests == [], run.stderr


def test_an_unacknowledged_command_stops_the_profile_before_the_save(sim: Sim) -> None:
    # Drive 11 refuses its current limit: it is neither given its mode nor saved.
    run = sim.tool(["apply", str(EXAMPLE), "--save"],
                   sim_options=["--drive", "10", "--drive", "11:cmd-fail=0x04/status0"])
    assert run.returncode == 1, run.stderr
    assert "drive 11: setting the current limit (current limit 1.5 A) failed" in run.stderr
    assert_sent(run.wire, [*EXAMPLE_FRAMES[:3], save(10), EXAMPLE_FRAMES[3]])
