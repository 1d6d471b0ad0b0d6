"""The tool with a robot file (--robot) or several --device options: each
drive reaches its own bus, judged by what each virtual adapter received (a
record per adapter), and every refusal sends nothing."""

from __future__ import annotations

import csv
import json
import struct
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
    # Without -v the library's announcement of each adapter opened stays out.
    assert not any(line in done.stderr for line in ("Tessel library version", "setserial")), \
        done.stderr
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


def update_frame_times(path: Path) -> list[int]:
    """Microseconds (from the record's start) of each update frame the adapter received."""
    return [int(line.split()[0]) for line in path.read_text().splitlines()
            if line.split()[1] == ">" and line.split()[2] == "08"]


def positions_sent(wire: Wire, drive: int) -> set[float]:
    """Every position the drive's update records carried to the host."""
    sent = set()
    for data in (data for direction, data in wire.events if direction == "<"):
        if data[:1] != b"\x08":
            continue
        for offset in range(1, len(data) - 35, 36):
            if struct.unpack_from("<H", data, offset)[0] == drive:
                sent.add(round(struct.unpack_from("<f", data, offset + 7)[0], 5))
    return sent


def test_record_over_two_buses_keeps_each_bus_in_every_cycle_with_its_own_values(
        two: TwoBuses) -> None:
    done, wires = two.tool(["record", "--robot", str(two.robot), "legs:10", "arms:10",
                            "--seconds", "1", "--out", "-", "--enable", "--mode", "velocity",
                            "--velocity", "legs:10=1", "--velocity", "arms:10=1.37"])
    assert done.returncode == 0, done.stderr
    header, *rows = done.stdout.splitlines()
    assert header.startswith("adapter,time_s,drive_id,position,")
    frames = [update_frame_times(record) for record in two.records]
    # One group: each bus's frame in every cycle, never two of a bus closer
    # than 5 ms (one pair a machine stall handed over together is let pass).
    assert abs(len(frames[0]) - len(frames[1])) <= 1 and len(frames[0]) > 50, frames
    for times in frames:
        assert sum(later - earlier < 5000 for earlier, later in zip(times, times[1:])) <= 1
    # Every value shown is one its own bus's drive sent; the buses' differ.
    sent = {"legs": positions_sent(wires[0], 10), "arms": positions_sent(wires[1], 10)}
    seen = {"legs": 0, "arms": 0}
    for row in csv.reader(rows):
        adapter, drive, position = row[0], int(row[2]), float(row[3])
        assert drive == 10 and round(position, 5) in sent[adapter], row
        seen[adapter] += 1
    assert min(seen.values()) > 50, seen
    assert len(sent["legs"] & sent["arms"]) < 0.2 * len(sent["legs"]), "the buses look alike"


def test_monitor_names_a_bus_gone_silent_and_disables_the_drives_it_can_reach(
        sim: Sim, tmp_path: Path) -> None:
    two = TwoBuses(sim, tmp_path)
    # The arms' adapter takes its opening, registrations, enables and some
    # update frames, then answers nothing more.
    two.options[two.options.index("--record", two.options.index("--adapter")):
                two.options.index("--record", two.options.index("--adapter"))] = [
        "--silent-after", "60"]
    done, wires = two.tool(["monitor", "--robot", str(two.robot), "--enable", "--seconds", "30",
                            "--json"])
    assert done.returncode == 1, done.stderr
    assert "tessel: arms: drives 10, 12: no fresh record for 0.5 s\n" in done.stderr
    for wire, drives in zip(wires, ((10, 11), (10, 12))):
        requests = wire.requests
        last_frame = max(index for index, data in enumerate(requests) if data[:1] == b"\x08")
        disabled = {data[3] for data in requests[last_frame + 1:]
                    if data[:3] == b"\x04\x03\x01" and data[5:8] == b"\x01\x00\x00"}
        # The legs' drives are disabled; the silent bus's are tried all the same.
        assert disabled == set(drives), (wire is wires[0], requests[last_frame + 1:])
    last = json.loads(done.stdout.splitlines()[-1])
    assert [(drive["adapter"], drive["id"]) for drive in last["drives"]] == [
        ("legs", 10), ("legs", 11), ("arms", 10), ("arms", 12)]


def test_a_recording_over_two_buses_is_plotted_drive_by_adapter(two: TwoBuses,
                                                                tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    out = tmp_path / "run.csv"
    done, _ = two.tool(["record", "--robot", str(two.robot), "legs:10", "arms:10",
                        "--seconds", "0.3", "--out", str(out)])
    assert done.returncode == 0, done.stderr
    from tessel import recording
    drives = recording.read_recording(out)
    assert sorted(drives) == ["arms:10", "legs:10"] and min(map(len, drives.values())) > 10
    picture = tmp_path / "run.png"
    plotted = subprocess.run([sys.executable, "-m", "tessel", "plot", str(out), "--out",
                              str(picture)], capture_output=True, text=True, timeout=120)
    assert plotted.returncode == 0, plotted.stderr
    assert "of drives legs:10, arms:10 to" in plotted.stderr
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
