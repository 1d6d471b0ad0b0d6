"""The single-drive commands (`blink`, `enable`, `disable`, `zero`, `save`,
`calibrate`, `mode`, `current-limit`): rows of one table, each a drive
command the drive acknowledges, run by one function."""

from __future__ import annotations

import argparse
from dataclasses import dataclass
from typing import Callable, Sequence

import tessel
from tessel import arguments, loop, robot
from tessel.arguments import MAX_CURRENT_LIMIT_A, MODES
from tessel.commands.common import message, open_adapter, subcommand
from tessel.commands.options import ID_HELP, WATCHDOG_HELP
from tessel.failures import (COMMAND_FAILURES, EXIT_DRIVE_FAILED, EXIT_OK, FAILURE_WORDING,
                             adapter_gone, failing_as)

# What a command does to the adapter; it raises what the library raises
# (COMMAND_FAILURES) when the drive does not take it.
Send = Callable[[tessel.Tessel, argparse.Namespace], None]


@dataclass(frozen=True)
class DriveCommand:
    text: str  # what the subcommand does, its help
    example: str
    what: str  # what its messages call it: "drive 10: WHAT done"
    send: Send


def _registered_then(send: Send) -> Send:
    """The library looks these drives up in its list, so they are registered first."""
    def run_registered(adapter: tessel.Tessel, args: argparse.Namespace) -> None:
        with failing_as(f"drive {args.id}: registering it"):
            adapter.add_drive(args.id)
        send(adapter, args)
    return run_registered


def _enable(adapter: tessel.Tessel, args: argparse.Namespace) -> None:
    """Arms the drive's CAN watchdog first when asked."""
    if args.watchdog is not None:
        with failing_as(f"drive {args.id}: arming its CAN watchdog ({args.watchdog} ms)"):
            loop.set_watchdog(adapter, args.id, args.watchdog, args.baud)
    adapter.enable_drive(args.id)


COMMANDS = {
    "blink": DriveCommand(
        "blink the drive's LEDs", "tessel blink 10", "blinking",
        lambda a, args: a.blink_drive(args.id)),
    "enable": DriveCommand(
        "enable the drive", "tessel enable 10", "enabling", _enable),
    "disable": DriveCommand(
        "disable the drive", "tessel disable 10", "disabling",
        _registered_then(lambda a, args: a.disable_drive(args.id))),
    "zero": DriveCommand(
        "make the drive's present position its zero", "tessel zero 10",
        "setting the zero position", lambda a, args: a.zero_drive_encoder(args.id)),
    "save": DriveCommand(
        "save the drive's configuration in its flash", "tessel save 10",
        "saving the configuration in flash",
        lambda a, args: a.save_drive_configuration(args.id)),
    "calibrate": DriveCommand(
        "start the drive's calibration", "tessel calibrate 10", "starting the calibration",
        lambda a, args: a.start_calibration(args.id)),
    "mode": DriveCommand(
        "set the drive's control mode", "tessel mode 10 velocity", "setting the control mode",
        _registered_then(lambda a, args: a.set_drive_mode(args.id, args.mode))),
    "current-limit": DriveCommand(
        f"set the drive's current limit (above 0, at most {MAX_CURRENT_LIMIT_A:g} A)",
        "tessel current-limit 10 2.5", "setting the current limit",
        lambda a, args: a.set_current_limit(args.id, args.amps)),
}


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parsers = {}
    for name, command in COMMANDS.items():
        parsers[name] = subcommand(subparsers, name, command.text, command.example, common)
        parsers[name].add_argument("id", type=robot.drive_address, help=ID_HELP)
        parsers[name].set_defaults(run=run)
    parsers["enable"].add_argument("--watchdog", type=arguments.armed_watchdog_ms, metavar="MS",
                                   help=f"{WATCHDOG_HELP}; armed before the drive is enabled, "
                                        "and kept: the drive stays enabled only while a program "
                                        "talks to it")
    parsers["mode"].add_argument("mode", type=arguments.control_mode, metavar="MODE",
                                 help=", ".join(MODES))
    parsers["current-limit"].add_argument(
        "amps", type=arguments.current_limit, metavar="AMPS",
        help=f"the limit in amperes, above 0 and at most {MAX_CURRENT_LIMIT_A:g} "
             "(a guard against slips of the keyboard)")


def run(args: argparse.Namespace) -> int:
    command = COMMANDS[args.command]
    with open_adapter(args) as adapter:
        try:
            command.send(adapter, args)
        except COMMAND_FAILURES:
            if adapter.adapter_unavailable:
                raise adapter_gone(f"drive {args.id}: {command.what} failed") from None
            message(f"drive {args.id}: {command.what} failed: {FAILURE_WORDING}")
            return EXIT_DRIVE_FAILED
    message(f"drive {args.id}: {command.what} done")
    return EXIT_OK
