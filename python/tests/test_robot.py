"""The robot file: what it reads, how drives are named after it, and each
refusal, every problem of a file named at once."""

from __future__ import annotations

import argparse
from pathlib import Path

import pytest

from conftest import REPOSITORY
from tessel import robot
from tessel.robot import Address

EXAMPLE = REPOSITORY / "examples" / "robot.toml"

TWO_BUSES = """
[legs]
device = "/dev/ttyACM0"
[legs.10]
current_limit = 2.5
[legs.11]
[arms]
device = "/dev/ttyACM1"
baud = "2M"
[arms.10]
mode = "velocity"
watchdog_ms = 100
"""


def selected(read: robot.Robot, named: list[str]) -> list[Address]:
    """The drives chosen by command-line words, parsed as the subcommands parse them."""
    return read.select([robot.drive_address(text) for text in named])


def written(tmp_path: Path, text: str) -> Path:
    path = tmp_path / "robot.toml"
    path.write_text(text)
    return path


def test_the_example_reads_as_two_buses_sharing_an_id() -> None:
    read = robot.read_robot(EXAMPLE)
    assert [(a.name, a.device, list(a.drives)) for a in read.adapters.values()] == [
        ("legs", "/dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00", [10, 11]),
        ("arms", "/dev/serial/by-id/usb-ORV_Tessel_TSL00001-if00", [10, 12])]
    assert [s.shown for s in read.settings(Address("legs", 10))] == [
        "CAN watchdog 250 ms", "current limit 2.5 A", "control mode position"]
    assert read.settings(Address("arms", 12)) == []


def test_settings_are_checked_and_kept_in_the_order_they_are_sent(tmp_path: Path) -> None:
    read = robot.read_robot(written(tmp_path, TWO_BUSES))
    assert read.adapters["arms"].baud == "2M" and read.adapters["legs"].baud is None
    assert [(s.key, s.value) for s in read.settings(Address("arms", 10))] == [
        ("watchdog_ms", 100), ("mode", robot.profile.tessel.VELOCITY)]


@pytest.mark.parametrize("named, chosen", [
    ([], ["legs:10", "legs:11", "arms:10"]),
    (["arms:10", "legs:10"], ["arms:10", "legs:10"]),
    (["11"], ["legs:11"]),  # a plain id that one bus has
    (["legs:0x0b"], ["legs:11"]),
])
def test_drives_are_named_adapter_colon_id(tmp_path: Path, named: list[str],
                                           chosen: list[str]) -> None:
    read = robot.read_robot(written(tmp_path, TWO_BUSES))
    assert [str(address) for address in selected(read, named)] == chosen


@pytest.mark.parametrize("named, said", [
    (["10"], "10: drive 10 is on legs and arms: name it legs:10 or arms:10"),
    (["feet:10"], "feet:10: {path} names no adapter 'feet' (it names legs, arms)"),
    (["arms:11"], "arms:11: {path} lists no drive 11 on arms (it lists 10)"),
    (["12"], "12: no adapter of {path} lists drive 12"),
    (["legs:10", "legs:0xa"], "legs:10: drive legs:10 is named twice"),
])
def test_a_drive_the_robot_does_not_have_is_refused(tmp_path: Path, named: list[str],
                                                     said: str) -> None:
    path = written(tmp_path, TWO_BUSES)
    with pytest.raises(robot.RobotRefused) as refusal:
        selected(robot.read_robot(path), named)
    assert str(refusal.value) == said.format(path=path)


@pytest.mark.parametrize("text, said", [
    ("legs:3000", "drive id 3000 is outside 0..2047"),
    ("legs:ten", "'ten' is not a drive id"),
    (":10", "':10' names no adapter before the colon"),
    ("10:", "'' is not a drive id"),
])
def test_a_word_that_names_no_drive_is_refused_as_usage(text: str, said: str) -> None:
    with pytest.raises(argparse.ArgumentTypeError) as refusal:
        robot.drive_address(text)
    assert str(refusal.value) == said


def test_a_plain_id_stays_an_id() -> None:
    assert robot.drive_address("0x0b") == 11 and robot.drive_address("arms:7") == Address("arms", 7)


def test_every_drive_refused_is_named_at_once(tmp_path: Path) -> None:
    path = written(tmp_path, TWO_BUSES)
    with pytest.raises(robot.RobotRefused) as refusal:
        selected(robot.read_robot(path), ["feet:1", "legs:10", "arms:12"])
    assert [line.partition(":")[0] for line in str(refusal.value).splitlines()] == [
        "feet", "arms"]


# Each file holds one fault; the line that names it.
BAD_FILES = [
    ("", "{path}: no adapter (a table per adapter, e.g. [legs] with device = \"/dev/ttyACM0\")"),
    ("[legs]\n[legs.10]\n",
     "{path}: [legs]: no device (device = \"/dev/serial/by-id/...\" or \"/dev/ttyACM0\")"),
    ("[10]\ncurrent_limit = 2.5\n",
     "{path}: [10]: an adapter's name is a letter or _, then letters, digits, _ or - (a drive "
     "table at the top: is this a profile for `tessel apply PROFILE.toml`?)"),
    ("legs = 3\n", "{path}: legs is not an adapter's table ([legs] with device = ...)"),
    ("[legs]\ndevice = \"/dev/ttyACM0\"\nbaud = \"3M\"\n",
     "{path}: [legs] baud: '3M' is not one of 1M, 2M, 5M, 8M"),
    ("[legs]\ndevice = \"/dev/ttyACM0\"\nspeed = 1\n",
     "{path}: [legs] speed: not a key of an adapter (it takes device, baud and a table per "
     "drive, [legs.10])"),
    ("[legs]\ndevice = \"/dev/ttyACM0\"\n[legs.10]\n[legs.0x0a]\n",
     "{path}: [legs.0x0a]: drive legs:10 is listed already"),
    ("[legs]\ndevice = \"/dev/ttyACM0\"\n[legs.3000]\n",
     "{path}: [legs.3000]: drive id 3000 is outside 0..2047"),
    ("[legs]\ndevice = \"/dev/ttyACM0\"\n[arms]\ndevice = \"/dev/ttyACM0\"\n",
     "{path}: [arms]: device /dev/ttyACM0 is adapter legs's already: one adapter, one name"),
    # The profile's own checks, its lines naming the drive's table in the robot file.
    ("[legs]\ndevice = \"/dev/ttyACM0\"\n[legs.10]\nmode = \"fast\"\n",
     "{path}: [legs.10] mode: mode 'fast' is not one of idle, position, velocity, torque, "
     "impedance"),
    ("[legs]\ndevice = \"/dev/ttyACM0\"\n[legs.10]\nid = 12\n",
     "{path}: [legs.10] id: not a setting a profile sets (it sets watchdog_ms, current_limit, "
     "mode; never the id or the data rate)"),
]


@pytest.mark.parametrize("text, said", BAD_FILES)
def test_a_bad_robot_file_is_refused_naming_its_fault(tmp_path: Path, text: str,
                                                      said: str) -> None:
    path = written(tmp_path, text)
    with pytest.raises(robot.RobotRefused) as refusal:
        robot.read_robot(path)
    assert str(refusal.value) == said.format(path=path)


def test_a_link_and_its_node_are_one_adapter_named_twice(tmp_path: Path) -> None:
    node = tmp_path / "ttyACM7"
    node.touch()
    link = tmp_path / "usb-ORV_Tessel_LEGS-if00"
    link.symlink_to(node)
    path = written(tmp_path, f"[legs]\ndevice = \"{link}\"\n[spare]\ndevice = \"{node}\"\n")
    with pytest.raises(robot.RobotRefused) as refusal:
        robot.read_robot(path)
    assert str(refusal.value) == (f"{path}: [spare]: device {node} is adapter legs's already: "
                                  "one adapter, one name")
    swapped = written(tmp_path, f"[legs]\ndevice = \"{node}\"\n[spare]\ndevice = \"{link}\"\n")
    with pytest.raises(robot.RobotRefused, match=f"device {link} \\(it leads to {node}\\)"):
        robot.read_robot(swapped)


def test_every_problem_of_a_file_is_named_at_once(tmp_path: Path) -> None:
    path = written(tmp_path, "[legs]\n[legs.10]\nmode = \"fast\"\n[arms]\ndevice = 1\n")
    with pytest.raises(robot.RobotRefused) as refusal:
        robot.read_robot(path)
    assert [line.split(":")[1].strip() for line in str(refusal.value).splitlines()] == [
        "[legs]", "[legs.10] mode", "[arms]"]


def test_a_file_that_is_not_toml_is_refused(tmp_path: Path) -> None:
    with pytest.raises(robot.RobotRefused, match="cannot read"):
        robot.read_robot(written(tmp_path, "[legs\n"))
    with pytest.raises(robot.RobotRefused, match="cannot read"):
        robot.read_robot(tmp_path / "missing.toml")
