"""The adapters a run of the tool uses: one, as ever, or several, from a
robot file (--robot) or from repeated --device options.

Each adapter is a bus with a name that the tool's lines and documents give
it: the robot file's name for it, or the --device path as given. A run on a
single adapter names none, so its output stays as it always was.
"""

from __future__ import annotations

import argparse
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Sequence

import tessel

from tessel import robot
from tessel.robot import Address


class BusesRefused(robot.RobotRefused):
    """The adapters asked for cannot be told apart, or go together with no
    robot file; each line of the text names one reason."""


@dataclass(frozen=True)
class Bus:
    """One adapter and its bus: its name in the run's output ("" for the one
    adapter of a plain run), its node (None: TESSEL_DEVICE, else the first
    adapter found), its CAN data rate, and the drives a robot file lists on it."""

    name: str
    device: Optional[str]
    baud: str
    listed: tuple[int, ...] = ()

    def drive_name(self, drive: int) -> str:
        """How the run's output names one of its drives: ADAPTER:ID, or the id alone."""
        return f"{self.name}:{drive}" if self.name else str(drive)


def devices_given(args: argparse.Namespace) -> list[str]:
    """The --device options, in their order (none when none was given)."""
    given = getattr(args, "device", None)
    if given is None:
        return []
    return [given] if isinstance(given, str) else list(given)


def buses_of(args: argparse.Namespace) -> list[Bus]:
    """The adapters of the run: the robot file's (in its order), those of
    repeated --device options, or the one adapter of a plain run."""
    devices = devices_given(args)
    robot_file = getattr(args, "robot", None)
    if robot_file is not None:
        if devices:
            raise BusesRefused(f"--robot {robot_file} names the adapters: give no --device with it")
        read = robot.read_robot(Path(robot_file))
        return [Bus(adapter.name, adapter.device, adapter.baud or args.baud,
                    tuple(adapter.drives)) for adapter in read.adapters.values()]
    if len(devices) <= 1:
        return [Bus("", devices[0] if devices else None, args.baud)]
    return buses_from_devices(devices, args.baud)


def buses_from_devices(devices: Sequence[str], baud: str) -> list[Bus]:
    """The buses of repeated --device options, each named as given;
    BusesRefused when two of them lead to one node."""
    buses: list[Bus] = []
    nodes: dict[str, str] = {}
    for device in devices:
        node = os.path.realpath(device)
        if node in nodes:
            raise BusesRefused(f"--device {device} and --device {nodes[node]} are one adapter: "
                               "give each adapter once")
        nodes[node] = device
        buses.append(Bus(device, device, baud))
    return buses


def drives_named(args: argparse.Namespace, buses: Sequence[Bus],
                 named: Sequence[robot.Named]) -> list[tuple[Bus, int]]:
    """The drives a subcommand was given (as robot.drive_address reads
    them), each with its bus, in the order given. With --robot: ADAPTER:ID,
    or an id that one adapter alone lists (none given: every drive of the
    robot). On one adapter: plain ids, as ever. Several --device adapters:
    ADAPTER:ID, the adapter named by its path as given."""
    if getattr(args, "robot", None) is not None:
        read = robot.read_robot(Path(args.robot))
        by_name = {bus.name: bus for bus in buses}
        return [(by_name[address.adapter], address.drive) for address in read.select(named)]
    problems = []
    chosen: list[tuple[Bus, int]] = []
    by_name = {bus.name: bus for bus in buses}
    for one in named:
        if len(buses) == 1 and isinstance(one, int):
            chosen.append((buses[0], one))
        elif isinstance(one, Address) and one.adapter in by_name:
            chosen.append((by_name[one.adapter], one.drive))
        elif len(buses) == 1:
            problems.append(f"{one}: ADAPTER:ID names a drive of a robot file's adapter "
                            "(--robot FILE) or of one of several --device options")
        else:
            problems.append(f"{one}: name the drive's adapter as given to --device, ADAPTER:ID "
                            f"({' or '.join(f'{name}:{_drive(one)}' for name in by_name)}), "
                            "or give a robot file (--robot)")
    if problems:
        raise BusesRefused("\n".join(problems))
    return chosen


# Per quantity ("position", "velocity", "torque"), the run's targets: each
# for every drive (None) or for one drive of one bus.
QUANTITIES = ("position", "velocity", "torque")
Targets = dict[str, list[tuple[Optional[tuple[Bus, int]], float]]]


@dataclass
class LoopPlan:
    """The drives of a loop command (`monitor`, `record`), each on its bus, in
    the order given, and the targets meant for them."""

    drives: list[tuple[Bus, int]]
    targets: Targets

    def buses(self) -> list[Bus]:
        """The buses that have a drive of the run, in the order of their first drive."""
        return list(dict.fromkeys(bus for bus, _drive in self.drives))


def loop_plan(args: argparse.Namespace) -> LoopPlan:
    """The loop command's drives and targets found on their adapters;
    BusesRefused, before anything is sent, for a drive or target that is none
    of theirs, or more drives on one bus than an update frame holds."""
    buses = buses_of(args)
    drives = drives_named(args, buses, args.ids)
    if not drives:
        raise BusesRefused("give the drives: ID ... (ADAPTER:ID for a robot's or several "
                           "adapters' drives)")
    problems = []
    used = list(dict.fromkeys(bus for bus, _drive in drives))
    for bus in used if len(used) > 1 else []:  # one adapter's are counted as ever
        count = len({drive for on_bus, drive in drives if on_bus == bus})
        if count > tessel.MAX_UPDATE_DRIVES:
            problems.append(f"{count} drives on {bus.name}: the update loop takes at most "
                            f"{tessel.MAX_UPDATE_DRIVES} per adapter (the most records an "
                            "update frame holds)")
    targets: Targets = {quantity: [] for quantity in QUANTITIES}
    for quantity in QUANTITIES:
        for named, value in getattr(args, quantity, []):
            if named is None:
                targets[quantity].append((None, value))
                continue
            try:
                [(bus, drive)] = drives_named(args, buses, [named])
            except BusesRefused as refusal:
                problems.append(str(refusal))
                continue
            if (bus, drive) not in drives:
                listed = " ".join(on_bus.drive_name(one) for on_bus, one in drives)
                problems.append(f"a target for drive {bus.drive_name(drive)}, which is not "
                                f"among {listed}")
                continue
            targets[quantity].append(((bus, drive), value))
    if problems:
        raise BusesRefused("\n".join(problems))
    return LoopPlan(drives, targets)


def single_adapter(args: argparse.Namespace, plan: LoopPlan) -> bool:
    """True when the run's drives are all on one adapter: the arguments are
    then those of a run on it (args.device, args.baud, args.ids as CAN ids,
    the targets by CAN id), and it runs as it always has."""
    used = plan.buses()
    if len(used) != 1:
        return False
    args.device, args.baud = used[0].device, used[0].baud
    args.ids = [drive for _bus, drive in plan.drives]
    for quantity in QUANTITIES:
        setattr(args, quantity, [(None if where is None else where[1], value)
                                 for where, value in plan.targets[quantity]])
    return True


def one_drive(args: argparse.Namespace) -> None:
    """A subcommand's one drive (args.id, ID or ADAPTER:ID) found on its
    adapter: args.id becomes the CAN id, args.device and args.baud the
    adapter's."""
    buses = buses_of(args)
    [(bus, drive)] = drives_named(args, buses, [args.id])
    args.id, args.device, args.baud = drive, bus.device, bus.baud


def settle_adapters(args: argparse.Namespace, several: Optional[bool] = None) -> None:
    """Before a subcommand runs: one that uses a single adapter gets it as
    args.device (a path, or None), found from its drive (ADAPTER:ID) or from
    the one adapter given; one that covers several (several_adapters in its
    defaults) keeps them for buses_of(). BusesRefused for adapters it cannot
    take."""
    if not hasattr(args, "device"):
        return  # a subcommand that opens no adapter
    if getattr(args, "id", None) is not None:
        one_drive(args)
        return
    if several if several is not None else getattr(args, "several_adapters", False):
        return
    buses = buses_of(args)
    if len(buses) > 1:
        raise BusesRefused(f"`tessel {args.command}` uses one adapter: give one --device "
                           f"(it was given {len(buses)} adapters)")
    args.device, args.baud = buses[0].device, buses[0].baud


def _drive(named: robot.Named) -> int:
    return named.drive if isinstance(named, Address) else named


__all__ = ["Address", "Bus", "BusesRefused", "buses_of", "buses_from_devices", "devices_given",
           "drives_named"]
