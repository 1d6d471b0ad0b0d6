"""`tessel flash --all` over several adapters (repeated --device, or a robot
file): judged by what each virtual bus's drives hold afterwards (--flash-dir
per adapter) and by the one report."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
from pathlib import Path

from conftest import Sim, find_built

IMAGES = find_built("TESSEL_IMAGES", "build*/firmware/files", "stand-in image files")
IMAGE = IMAGES / "dx45_first.hex"
PAGE = 2048


def padded(image: bytes) -> bytes:
    return image + bytes(-len(image) % PAGE)


FIRST = padded((IMAGES / "dx45_first.bin").read_bytes())


def buses(tmp_path: Path, drives: dict[int, list[str]]) -> tuple[list[str], dict[int, Path]]:
    """tessel-sim's options for one adapter per entry (its number: its drives),
    each writing its drives' flash to a folder of its own."""
    options: list[str] = []
    folders = {}
    for number, on_bus in drives.items():
        folders[number] = tmp_path / f"bus-{number}"
        folders[number].mkdir()
        if number:
            options += ["--adapter", str(number)]
        options += [word for drive in on_bus for word in ("--drive", drive)]
        options += ["--flash-dir", str(folders[number])]
    return options, folders


def holding(folders: dict[int, Path]) -> dict[int, dict[int, bool]]:
    """Per bus, each drive's flash: True when it holds the whole image, False
    when it holds nothing; a flash in part fails the test."""
    held: dict[int, dict[int, bool]] = {}
    for number, folder in folders.items():
        held[number] = {}
        for path in sorted(folder.glob("drive-*.bin")):
            data = path.read_bytes()
            assert data in (FIRST, b""), f"{path} holds {len(data)} bytes: flashed in part"
            held[number][int(path.stem.split("-")[1])] = data == FIRST
    return held


def robot_file(tmp_path: Path, text: str) -> Path:
    path = tmp_path / "robot.toml"
    path.write_text(text)
    return path


def test_repeated_device_flashes_every_bus_with_a_line_per_drive(sim: Sim,
                                                                 tmp_path: Path) -> None:
    options, folders = buses(tmp_path, {0: ["10", "11"], 1: ["10", "12"]})
    run = sim.tool(["flash", "--all", "--device", "/dev/ttyACM0", "--device", "/dev/ttyACM1",
                    "--image", str(IMAGE)], sim_options=options)
    assert run.returncode == 0, run.stderr
    assert holding(folders) == {0: {10: True, 11: True}, 1: {10: True, 12: True}}
    # Without -v the library's announcement of each adapter opened stays out.
    assert not any(line in run.stderr for line in ("Tessel library version", "setserial")), \
        run.stderr
    lines = [line.split(":")[0:2] for line in run.stdout.splitlines()]
    assert sorted((bus, drive.split()[0], drive.split()[1]) for bus, drive in lines) == [
        ("/dev/ttyACM0", "10", "updated"), ("/dev/ttyACM0", "11", "updated"),
        ("/dev/ttyACM1", "10", "updated"), ("/dev/ttyACM1", "12", "updated")]
    # Each bus's own drives in their turn: its lines in the scan's order.
    assert [line for line in run.stdout.splitlines() if line.startswith("/dev/ttyACM1:")][0] \
        .startswith("/dev/ttyACM1:10 updated")


ROBOT = """
[legs]
device = "/dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00"
[legs.10]
[legs.11]
[arms]
device = "/dev/ttyACM1"
[arms.10]
[arms.12]
[arms.13]
"""


def test_a_robot_is_flashed_bus_by_bus_at_once_into_one_document(sim: Sim,
                                                                 tmp_path: Path) -> None:
    # arms:12 fails at init; arms:13 is listed but not on the bus.
    options, folders = buses(tmp_path, {0: ["10", "11"], 1: ["10", "12:silent=init"]})
    robot = robot_file(tmp_path, ROBOT)
    run = sim.tool(["flash", "--all", "--robot", str(robot), "--json", "--retries", "0",
                    "--image", str(IMAGE)], sim_options=options)
    assert run.returncode == 1, run.stderr
    assert holding(folders) == {0: {10: True, 11: True}, 1: {10: True, 12: False}}
    document = json.loads(run.stdout)
    assert [(a["adapter"], a["failure"]) for a in document["adapters"]] == [
        ("legs", None), ("arms", None)]
    results = {(d["adapter"], d["id"]): (d["result"], d["failed_step"])
               for d in document["drives"]}
    assert results == {("legs", 10): ("updated", None), ("legs", 11): ("updated", None),
                       ("arms", 10): ("updated", None), ("arms", 12): ("failed", "init"),
                       ("arms", 13): ("failed", "scan")}
    assert document["interrupted"] == []


def test_a_missing_adapter_fails_its_bus_alone(sim: Sim, tmp_path: Path) -> None:
    options, folders = buses(tmp_path, {0: ["10"]})
    robot = robot_file(tmp_path, "[legs]\ndevice = \"/dev/ttyACM0\"\n[legs.10]\n"
                                 "[arms]\ndevice = \"/dev/ttyACM4\"\n[arms.10]\n")
    run = sim.tool(["flash", "--all", "--robot", str(robot), "--image", str(IMAGE)],
                   sim_options=options)
    assert run.returncode == 3, run.stderr
    assert holding(folders) == {0: {10: True}}
    assert run.stdout.splitlines()[0].startswith("legs:10 updated"), run.stdout
    assert "tessel: arms: no adapter: " in run.stderr, run.stderr


def test_two_names_for_one_adapter_are_refused_before_anything_is_sent(sim: Sim) -> None:
    run = sim.tool(["flash", "--all", "--device", "/dev/ttyACM0", "--device",
                    "/dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00", "--image", str(IMAGE)])
    assert run.returncode == 2 and run.wire.requests == [], run.stderr
    assert "are one adapter" in run.stderr


def test_a_stop_signal_lets_each_bus_finish_its_upload_then_stops(sim: Sim,
                                                                 tmp_path: Path) -> None:
    # Replies 1 ms late: an upload lasts seconds, so the signal finds both under way.
    slow = ["--latency-us", "1000"]
    options, folders = buses(tmp_path, {0: ["10", "11", "12"], 1: ["20", "21", "22"]})
    options = [*options[:options.index("--adapter")], *slow,
               *options[options.index("--adapter"):], *slow]
    argv, _record = sim.command(options, [sys.executable, "-m", "tessel", "flash", "--all",
                                          "--device", "/dev/ttyACM0", "--device",
                                          "/dev/ttyACM1", "--image", str(IMAGE)])
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as flashing:
        assert flashing.stdout is not None and flashing.stderr is not None
        first = flashing.stdout.readline()  # a drive is done: the next ones are under way
        flashing.send_signal(signal.SIGINT)
        rest, errors = flashing.communicate(timeout=120)
    assert flashing.returncode == 130, errors
    reported = [line.split(": ")[0].split() for line in (first + rest).splitlines()]
    held = holding(folders)
    flashed = {f"/dev/ttyACM{number}:{drive}" for number, drives in held.items()
               for drive, whole in drives.items() if whole}
    # Every upload begun was finished and reported; no bus began another after the signal.
    assert {name for name, result in reported if result == "updated"} == flashed, (reported,
                                                                                  errors)
    assert all(sum(drives.values()) <= 2 for drives in held.values()), held
    assert sum(len(drives) - sum(drives.values()) for drives in held.values()) >= 2, held
    assert "stopping once the upload under way has ended" in errors
