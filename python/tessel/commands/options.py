"""The options several subcommands take: the adapter's, --json,
--stale-after, the drives of a loop command and its motion, and the motion
read back from them."""

from __future__ import annotations

import argparse
from typing import Optional

import tessel
from tessel import arguments, loop, robot
from tessel.arguments import MAX_DRIVE_ID, MAX_WATCHDOG_MS, MODES, RATES, RATES_TEXT
from tessel.failures import UsageError
from tessel.freshness import DEFAULT_STALE_AFTER_S

ID_HELP = (f"the drive's CAN id (0..{MAX_DRIVE_ID}; 0x prefix for hexadecimal); ADAPTER:ID with "
           "--robot or several --device")
WATCHDOG_HELP = (f"arm each drive's own CAN watchdog, 1..{MAX_WATCHDOG_MS} ms: a drive that "
                 "hears no frame for MS disables itself, so it stops on its own when the host "
                 "falls silent (killed, crashed, cable pulled). Set with the CAN configuration "
                 "command, which restates the drive's id and --baud; not saved in the drive's "
                 "flash (a power cycle brings back what was saved)")


def adapter_options(with_defaults: bool) -> argparse.ArgumentParser:
    """The options of every subcommand that talks to the adapter. They are
    accepted before the subcommand too: there they carry the defaults, and a
    subcommand sets one only when it is given after it."""
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--baud", choices=RATES, metavar="RATE",
                        default="1M" if with_defaults else argparse.SUPPRESS,
                        help=f"the bus's CAN data rate: {RATES_TEXT} (default 1M)")
    common.add_argument("-v", "--verbose", action="store_true",
                        default=False if with_defaults else argparse.SUPPRESS,
                        help="show the library's own lines (on standard error)")
    common.add_argument("--device", metavar="PATH", action="append",
                        default=None if with_defaults else argparse.SUPPRESS,
                        help="the adapter's node: /dev/ttyACM<n> or a link to it such as "
                             "/dev/serial/by-id/... (default: TESSEL_DEVICE, else the first "
                             "adapter found; see `tessel adapters`); scan, monitor, record "
                             "and flash --all take it again for each further adapter, their "
                             "drives then named PATH:ID")
    common.add_argument("--robot", metavar="FILE",
                        default=None if with_defaults else argparse.SUPPRESS,
                        help="a robot file naming the adapters and the drives on each (see "
                             "examples/robot.toml): its drives are named ADAPTER:ID, and scan, "
                             "monitor, record, apply and flash --all cover every adapter")
    return common


def json_option(parser: argparse.ArgumentParser, text: str) -> None:
    parser.add_argument("--json", action="store_true", help=text)


def drive_ids(parser: argparse.ArgumentParser) -> None:
    """The drives of a loop command: ids, or ADAPTER:ID with several adapters
    (none with --robot: every drive of the robot)."""
    parser.add_argument("ids", type=robot.drive_address, nargs="*", metavar="ID",
                        help=f"the drives' CAN ids (at most {tessel.MAX_UPDATE_DRIVES} per "
                             "adapter); ADAPTER:ID with --robot (none: every drive of the "
                             "robot) or several --device")


def stale_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--stale-after", type=arguments.positive_seconds, metavar="SECONDS",
                        default=DEFAULT_STALE_AFTER_S,
                        help="end the run (exit 1) when a drive has had no fresh record for "
                             "this long, or when the adapter's replies fall this far behind "
                             f"the update frames (default {DEFAULT_STALE_AFTER_S:g})")


def motion_options(parser: argparse.ArgumentParser) -> None:
    motion = parser.add_argument_group("motion (nothing moves unless asked)")
    motion.add_argument("--enable", action="store_true",
                        help="enable the drives for the run, disable them after it")
    motion.add_argument("--mode", type=arguments.control_mode,
                        help=f"control mode for the run: {', '.join(MODES)}")
    for quantity in ("position", "velocity", "torque"):
        motion.add_argument(f"--{quantity}", type=robot.target, action="append", default=[],
                            metavar="[ID=]VALUE",
                            help=f"{quantity} target, for every drive or for drive ID "
                                 "(repeatable)")
    motion.add_argument("--watchdog", type=arguments.armed_watchdog_ms, metavar="MS",
                        help=f"{WATCHDOG_HELP}; armed before the drives are enabled (default "
                             f"with --enable: {loop.DEFAULT_WATCHDOG_MS})")
    motion.add_argument("--watchdog-after", type=arguments.watchdog_ms, metavar="MS",
                        help="the CAN watchdog the drives keep after the run, "
                             f"0..{MAX_WATCHDOG_MS} (default 0: none), set after they are "
                             "disabled; a drive that could not be disabled keeps the run's")
    motion.add_argument("--no-watchdog", action="store_true",
                        help="leave the drives' CAN watchdog as it is: an enabled drive whose "
                             "host dies keeps its last targets")


def motion_of(args: argparse.Namespace) -> loop.Motion:
    """The run's motion as the options ask for it; UsageError, before anything
    is sent, for drives or targets the loop cannot take."""
    if len(set(args.ids)) > tessel.MAX_UPDATE_DRIVES:
        raise UsageError(f"{len(set(args.ids))} drives: the update loop takes at most "
                         f"{tessel.MAX_UPDATE_DRIVES} (the most records an update frame holds)")
    for target_id, _value in (*args.position, *args.velocity, *args.torque):
        if target_id is not None and target_id not in args.ids:
            listed = " ".join(map(str, args.ids))
            raise UsageError(f"a target for drive {target_id}, which is not among {listed}")
    return loop.Motion(enable=args.enable, mode=args.mode, position=args.position,
                       velocity=args.velocity, torque=args.torque, watchdog=_watchdog(args))


def motion_over_buses(args: argparse.Namespace) -> loop.Motion:
    """The motion of a run over several adapters, without its targets, which
    each bus takes from buses.loop_plan (its data rate the watchdog's too)."""
    return loop.Motion(enable=args.enable, mode=args.mode, watchdog=_watchdog(args))


def _watchdog(args: argparse.Namespace) -> Optional[loop.Watchdog]:
    """The drives' CAN watchdog for the run: asked for, or by default when
    the run enables them; None with --no-watchdog."""
    if args.no_watchdog:
        if args.watchdog is not None or args.watchdog_after is not None:
            raise UsageError("--no-watchdog goes with neither --watchdog nor --watchdog-after")
        return None
    if args.watchdog is None and not args.enable:
        if args.watchdog_after is not None:
            raise UsageError("--watchdog-after sets what follows an armed watchdog: it goes with "
                             "--watchdog or --enable")
        return None
    return loop.Watchdog(ms=args.watchdog if args.watchdog is not None
                         else loop.DEFAULT_WATCHDOG_MS,
                         after_ms=args.watchdog_after or 0, rate=args.baud)
