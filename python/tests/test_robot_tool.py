"""The tool with a robot file (--robot) or several --device options: each
drive reaches its own bus, judged by what each virtual adapter received (a
record per adapter), and every refusal sends nothing."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from typing import Mapping, Sequence

import pytest

from conftest import INNER_RUN_LIMIT_MS, Sim, Wire, hex_bytes

ROBOT = """
[legs]
device = "/dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00"
[legs.10]
current_limit = 2.5
[legs.11]
[arms]
device = "/dev/ttyACM1"
[arms.10]
mode = "velocity"
[arms.12]
"""
# The same CAN id on both buses; each bus's drives as the robot file lists them.
BUSES = {0: ("10", "11"), 1: ("10", "12")}


def blink(drive: int) -> bytes:
    return hex_bytes(f"04 02 01 {drive:02x} 00 00 00")


def limit(drive: int) -> bytes:
    return hex_bytes(f"04 06 01 {drive:02x} 00 04 00")


def mode(drive: int, number: int) -> bytes:
    return hex_bytes(f"04 03 01 {drive:02x} 00 02 00 {number:02x}")


class TwoBuses:
    """The tool run under two virtual adapters, a record each."""

    def __init__(self, sim: Sim, tmp_path: Path,
                 drives: Mapping[int, Sequence[str]] = BUSES) -> None:
        self.sim = sim
        self.robot = tmp_path / "robot.toml"
        self.robot.write_text(ROBOT)
        self.records = [tmp_path / f"bus-{bus}.rec" for bus in drives]
        self.options: list[str] = []
        for bus, on_bus in drives.items():
            if bus:
                self.options += ["--adapter", str(bus)]
            self.options += [word for drive in on_bus for word in ("--drive", drive)]
            self.options += ["--record", str(self.records[bus])]

    def tool(self, arguments: Sequence[str]) -> tuple[subprocess.CompletedProcess, list[Wire]]:
        for record in self.records:
            record.unlink(missing_ok=True)
        done = subprocess.run([str(self.sim.program), "run", "--timeout-ms",
                               str(INNER_RUN_LIMIT_MS), *self.options, "--",
                               sys.executable, "-m", "tessel", *arguments],
                              capture_output=True, text=True, timeout=INNER_RUN_LIMIT_MS / 1000 + 30)
        return done, [Wire.read(record) if record.exists() else Wire() for record in self.records]


def drive_commands(wire: Wire) -> list[bytes]:
    return wire.requests_of_kind(4, 5)


@pytest.fixture
def two(sim: Sim, tmp_path: Path) -> TwoBuses:
    return TwoBuses(sim, tmp_path)


@pytest.mark.parametrize("named, bus", [("arms:10", 1), ("legs:10", 0), ("12", 1), ("11", 0)])
def test_a_drive_named_after_the_robot_reaches_its_own_bus(two: TwoBuses, named: str,
                                                           bus: int) -> None:
    done, wires = two.tool(["blink", named, "--robot", str(two.robot)])
    assert done.returncode == 0, done.stderr
    drive = int(named.rpartition(":")[2])
    assert [[command[:7] for command in drive_commands(wire)] for wire in wires] == [
        [blink(drive)] if number == bus else [] for number in range(2)]


@pytest.mark.parametrize("arguments, said", [
    (["blink", "10"], "10: drive 10 is on legs and arms: name it legs:10 or arms:10"),
    (["blink", "feet:10"], "feet:10: {robot} names no adapter 'feet' (it names legs, arms)"),
    (["blink", "arms:11"], "arms:11: {robot} lists no drive 11 on arms (it lists 10, 12)"),
    (["monitor", "legs:10", "legs:10"], "legs:10: drive legs:10 is named twice"),
    (["blink", "10", "--device", "/dev/ttyACM1"],
     "--robot {robot} names the adapters: give no --device with it"),
])
def test_a_drive_the_robot_does_not_have_is_refused_before_anything_is_sent(
        two: TwoBuses, arguments: list[str], said: str) -> None:
    done, wires = two.tool([*arguments, "--robot", str(two.robot)])
    assert done.returncode == 2, done.stderr
    assert f"tessel: {said.format(robot=two.robot)}\n" in done.stderr
    assert [wire.requests for wire in wires] == [[], []]


def test_a_bad_robot_file_is_refused_naming_each_fault(two: TwoBuses) -> None:
    two.robot.write_text("[legs]\n[legs.10]\nmode = \"fast\"\n[arms]\ndevice = \"/dev/ttyACM1\"\n"
                         "[spare]\ndevice = \"/dev/ttyACM1\"\n")
    done, wires = two.tool(["scan", "--robot", str(two.robot)])
    assert done.returncode == 2 and [wire.requests for wire in wires] == [[], []], done.stderr
    said = [line for line in done.stderr.splitlines() if line.startswith("tessel: ")]
    assert [line.split(": ")[2].split()[0] for line in said] == ["[legs]", "[legs.10]", "[spare]"]


def test_scan_covers_every_bus_and_names_a_listed_drive_not_heard(two: TwoBuses) -> None:
    two.options[two.options.index("12")] = "13"  # arms:12 is not on its bus
    done, _ = two.tool(["scan", "--robot", str(two.robot)])
    assert (done.returncode, done.stdout) == (1, "legs:10\nlegs:11\narms:10\narms:13\n"), \
        done.stderr
    assert "tessel: arms: the robot file lists 12, which did not answer the scan\n" in done.stderr
    done, _ = two.tool(["scan", "--json", "--device", "/dev/ttyACM0", "--device", "/dev/ttyACM1"])
    assert done.returncode == 0, done.stderr
    assert [(bus["adapter"], bus["drives"]) for bus in json.loads(done.stdout)["adapters"]] == [
        ("/dev/ttyACM0", [10, 11]), ("/dev/ttyACM1", [10, 13])]


def test_apply_sends_each_bus_its_own_drives_settings(two: TwoBuses) -> None:
    done, wires = two.tool(["apply", "--robot", str(two.robot)])
    assert done.returncode == 0, done.stderr
    legs, arms = (drive_commands(wire) for wire in wires)
    # Drive 10 of each bus takes that bus's settings only.
    assert [command[:len(limit(10))] for command in legs] == [limit(10)], legs
    assert [command[:len(mode(10, 2))] for command in arms] == [mode(10, 2)], arms
    assert "tessel: drive arms:10: control mode velocity: done\n" in done.stderr


def test_a_single_adapter_command_refuses_several(two: TwoBuses) -> None:
    done, wires = two.tool(["diag", "10", "--device", "/dev/ttyACM0", "--device",
                            "/dev/ttyACM1"])
    assert done.returncode == 2 and [wire.requests for wire in wires] == [[], []], done.stderr
    assert "name the drive's adapter as given to --device, ADAPTER:ID " \
           "(/dev/ttyACM0:10 or /dev/ttyACM1:10)" in done.stderr
