"""The robot file: a robot's adapters, the drives on each and their settings.

A robot with several CAN-FD buses has one adapter per bus, and the same CAN
id may be used on two of them. The robot file names each adapter once and
lists its drives; a drive is then named ADAPTER:ID (`legs:10`). It is TOML,
one table per adapter, and in it one table per drive holding that drive's
settings as `tessel apply` takes them (an empty table: a drive with none):

    [legs]
    device = "/dev/serial/by-id/usb-ORV_Tessel_LEGS-if00"
    baud = "1M"             # optional: the bus's data rate (default: --baud)

    [legs.10]
    current_limit = 2.5
    mode = "position"

    [arms]
    device = "/dev/ttyACM1"

    [arms.10]               # another drive 10, on the other bus

The file is refused as a whole, each problem on a line of its own: an
adapter without a device, a device named under two names (a by-id link and
the node it leads to count as one), a drive listed twice on one adapter (10
and 0x0a), a bad setting (profile.py's checks).
"""

from __future__ import annotations

import argparse
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Optional, Sequence, Union

from tessel import arguments, profile
from tessel.failures import ProfileRefused

# A name that can never be read as a drive id, and that holds no colon.
ADAPTER_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_-]*")
ADAPTER_KEYS = ("device", "baud")
RATES = arguments.RATES


class RobotRefused(ProfileRefused):
    """The robot file, or a drive named after it, is refused; each line of the
    text names one reason."""


@dataclass(frozen=True, order=True)
class Address:
    """A drive on one of the robot's buses."""

    adapter: str
    drive: int

    def __str__(self) -> str:
        return f"{self.adapter}:{self.drive}"


@dataclass
class Adapter:
    """One adapter of the robot: its name, its node and the drives on its bus
    (in the file's order) with each drive's checked settings."""

    name: str
    device: str
    baud: Optional[str]
    drives: dict[int, list[profile.Setting]] = field(default_factory=dict)


@dataclass
class Robot:
    path: Path
    adapters: dict[str, Adapter]

    def addresses(self) -> list[Address]:
        """Every drive of the robot, adapters and drives in the file's order."""
        return [Address(adapter.name, drive)
                for adapter in self.adapters.values() for drive in adapter.drives]

    def settings(self, address: Address) -> list[profile.Setting]:
        return self.adapters[address.adapter].drives[address.drive]

    def address(self, named: Named) -> Address:
        """ADAPTER:ID, or a plain ID that only one adapter has; RobotRefused
        otherwise."""
        if isinstance(named, Address):
            adapter = self.adapters.get(named.adapter)
            if adapter is None:
                raise RobotRefused(f"{named}: {self.path} names no adapter {named.adapter!r} "
                                   f"(it names {', '.join(self.adapters)})")
            if named.drive not in adapter.drives:
                raise RobotRefused(f"{named}: {self.path} lists no drive {named.drive} on "
                                   f"{adapter.name} (it lists {_listed(adapter.drives) or 'none'})")
            return named
        having = [adapter.name for adapter in self.adapters.values() if named in adapter.drives]
        if not having:
            raise RobotRefused(f"{named}: no adapter of {self.path} lists drive {named}")
        if len(having) > 1:
            raise RobotRefused(f"{named}: drive {named} is on {' and '.join(having)}: name it "
                               + " or ".join(f"{name}:{named}" for name in having))
        return Address(having[0], named)

    def select(self, named: Sequence[Named]) -> list[Address]:
        """The drives named (every drive of the robot when none is), in the
        order given; RobotRefused naming every drive that is not the robot's
        or is named twice."""
        if not named:
            return self.addresses()
        problems: list[str] = []
        chosen: list[Address] = []
        for one in named:
            try:
                address = self.address(one)
            except RobotRefused as refusal:
                problems.append(str(refusal))
                continue
            if address in chosen:
                problems.append(f"{one}: drive {address} is named twice")
                continue
            chosen.append(address)
        if problems:
            raise RobotRefused("\n".join(problems))
        return chosen


# A drive as a command line names it: a plain id, or ADAPTER:ID.
Named = Union[int, Address]


def drive_address(text: str) -> Named:
    """A drive as the tool's subcommands take it: ID (an int, as ever) or
    ADAPTER:ID; argparse.ArgumentTypeError when the id is none (0..2047) or
    the adapter's name is empty."""
    name, colon, id_text = text.rpartition(":")
    drive = checked_drive_id(id_text)
    if not colon:
        return drive
    if not name:
        raise argparse.ArgumentTypeError(f"'{text}' names no adapter before the colon")
    return Address(name, drive)


def target(text: str) -> tuple[Optional[Named], float]:
    """A target as the motion options take it: VALUE for every drive, or
    ID=VALUE (ADAPTER:ID=VALUE) for one."""
    drive, _, value = text.rpartition("=")
    try:
        return (drive_address(drive) if drive else None), float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not VALUE or ID=VALUE") from None


def checked_drive_id(text: str) -> int:
    """The tool's one check of a drive id; argparse.ArgumentTypeError when it is not one."""
    return arguments.drive_id(text)


def _listed(drives: dict[int, Any]) -> str:
    return ", ".join(map(str, drives))


def read_robot(path: Path) -> Robot:
    """The robot file at `path`, read and checked; RobotRefused naming every
    problem when any is found. Nothing is opened but the file."""
    try:
        table = profile.read_profile(path)
    except ProfileRefused as error:
        raise RobotRefused(str(error)) from None
    problems: list[str] = []
    adapters: dict[str, Adapter] = {}
    if not table:
        problems.append(f"{path}: no adapter (a table per adapter, e.g. [legs] with "
                        "device = \"/dev/ttyACM0\")")
    for name, values in table.items():
        adapter = _adapter(path, name, values, problems)
        if adapter is not None:
            adapters[name] = adapter
    problems.extend(_devices_named_twice(path, adapters.values()))
    if problems:
        raise RobotRefused("\n".join(problems))
    return Robot(path, adapters)


def _adapter(path: Path, name: str, values: Any, problems: list[str]) -> Optional[Adapter]:
    """One adapter's table, checked; None (with the problems added) when it is bad."""
    if not ADAPTER_NAME.fullmatch(name):
        hint = (" (a drive table at the top: is this a profile for `tessel apply "
                "PROFILE.toml`?)" if name[:1].isdigit() else "")
        problems.append(f"{path}: [{name}]: an adapter's name is a letter or _, then letters, "
                        f"digits, _ or -{hint}")
        return None
    if not isinstance(values, dict):
        problems.append(f"{path}: {name} is not an adapter's table ([{name}] with device = ...)")
        return None
    before = len(problems)
    device = values.get("device")
    if not isinstance(device, str) or not device:
        problems.append(f"{path}: [{name}]: no device (device = \"/dev/serial/by-id/...\" or "
                        "\"/dev/ttyACM0\")")
    baud = values.get("baud")
    if baud is not None and baud not in RATES:
        problems.append(f"{path}: [{name}] baud: {baud!r} is not one of {', '.join(RATES)}")
    drives = {key: value for key, value in values.items() if key not in ADAPTER_KEYS}
    for key, value in drives.items():
        if not isinstance(value, dict):
            problems.append(f"{path}: [{name}] {key}: not a key of an adapter (it takes "
                            f"{', '.join(ADAPTER_KEYS)} and a table per drive, [{name}.10])")
    checked = _drive_settings(path, name, {key: value for key, value in drives.items()
                                           if isinstance(value, dict)}, problems)
    if len(problems) > before:
        return None
    return Adapter(name, str(device), baud, checked)


def _drive_settings(path: Path, name: str, drives: dict[str, dict],
                    problems: list[str]) -> dict[int, list[profile.Setting]]:
    """Each drive's settings, checked as a profile's are; the drives in the
    file's order, a drive with no setting among them."""
    checked: dict[int, list[profile.Setting]] = {}
    for key, values in drives.items():
        drive = _checked_id(path, name, key, problems)
        if drive is None:
            continue
        if drive in checked:
            problems.append(f"{path}: [{name}.{key}]: drive {name}:{drive} is listed already")
            continue
        checked[drive] = []
        if not values:
            continue
        try:
            checked[drive] = profile.checked_settings(path, {key: values})[drive]
        except ProfileRefused as refusal:
            # Its lines name the drive's table as a profile's ([10]): here it is [legs.10].
            problems.extend(line.replace(f"{path}: [{key}]", f"{path}: [{name}.{key}]", 1)
                            for line in str(refusal).splitlines())
    return checked


def _checked_id(path: Path, name: str, key: str, problems: list[str]) -> Optional[int]:
    try:
        return checked_drive_id(key)
    except argparse.ArgumentTypeError as error:
        problems.append(f"{path}: [{name}.{key}]: {error}")
        return None


def _node(device: str) -> str:
    """The node a device path leads to (itself when it leads nowhere yet)."""
    return os.path.realpath(device)


def _devices_named_twice(path: Path, adapters: Iterable[Adapter]) -> list[str]:
    first: dict[str, str] = {}
    problems = []
    for adapter in adapters:
        node = _node(adapter.device)
        if node in first:
            same = "" if node == adapter.device else f" (it leads to {node})"
            problems.append(f"{path}: [{adapter.name}]: device {adapter.device}{same} is "
                            f"adapter {first[node]}'s already: one adapter, one name")
            continue
        first[node] = adapter.name
    return problems
