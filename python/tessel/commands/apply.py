"""`tessel apply`: a profile's settings applied to its drives, each acknowledged."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Sequence

from tessel import bus_commands, buses, profile, robot
from tessel.commands.common import message, open_adapter, subcommand
from tessel.failures import EXIT_DRIVE_FAILED, EXIT_OK, ProfileRefused, UsageError, adapter_gone


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parser = subcommand(subparsers, "apply",
                        "apply a profile (a TOML file, a table per drive id) to the drives: "
                        "current limit, control mode and CAN watchdog, each acknowledged; a "
                        "profile with a bad value sends nothing", "tessel apply robot.toml --save",
                        common)
    parser.add_argument("profile", metavar="PROFILE.toml", nargs="?",
                        help="a table per drive id ([10]) with current_limit (A), mode and "
                             "watchdog_ms; see examples/drive-profile.toml. With --robot FILE "
                             "instead: the settings of every drive of the robot, on each of "
                             "its adapters")
    parser.add_argument("--save", action="store_true",
                        help="save each drive's configuration in its flash once all its values "
                             "were taken")
    parser.add_argument("--dry-run", action="store_true",
                        help="print what would be sent and send nothing")
    parser.set_defaults(run=run, several_adapters=True)


def run(args: argparse.Namespace) -> int:
    """Applies (or with --dry-run shows) the profile, or the robot file's
    settings; ProfileRefused (exit 2) before anything is sent."""
    if (args.profile is None) == (args.robot is None):
        raise UsageError("apply: give a profile (PROFILE.toml) or a robot file (--robot FILE), "
                         "one of them")
    if args.robot is not None:
        try:
            read = robot.read_robot(Path(args.robot))
        except ProfileRefused as error:
            raise ProfileRefused(f"{error}\nnothing was sent") from None
        return bus_commands.run_apply(args, read, buses.buses_of(args), message)
    buses.settle_adapters(args, several=False)
    path = Path(args.profile)
    try:
        drives = profile.checked_settings(path, profile.read_profile(path))
    except ProfileRefused as error:
        raise ProfileRefused(f"{error}\nnothing was sent") from None
    if args.dry_run:
        for drive, settings in drives.items():
            for setting in settings:
                print(f"drive {drive}: {setting.shown}")
            if args.save:
                print(f"drive {drive}: save the configuration in flash")
        return EXIT_OK
    with open_adapter(args) as adapter:
        for drive, settings in drives.items():
            failed = profile.apply_drive(adapter, drive, settings, args.baud, args.save, message)
            if failed and adapter.adapter_unavailable:
                raise adapter_gone(f"drive {drive}: applying the profile failed")
            if failed:
                message(f"drive {drive}: {failed}; nothing more was sent")
                return EXIT_DRIVE_FAILED
    return EXIT_OK
