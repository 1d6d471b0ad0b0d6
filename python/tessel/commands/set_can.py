"""`tessel set-can`: the drive's CAN id, data rate and watchdog changed; it
answers only there afterwards."""

from __future__ import annotations

import argparse
from typing import Sequence

from tessel import arguments, robot, scan
from tessel.arguments import MAX_WATCHDOG_MS, RATES, RATES_TEXT
from tessel.commands.common import message, open_adapter, subcommand
from tessel.commands.options import ID_HELP
from tessel.failures import (COMMAND_FAILURES, EXIT_DRIVE_FAILED, EXIT_OK, FAILURE_WORDING,
                             UsageError, adapter_gone)


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parser = subcommand(subparsers, "set-can",
                        "change the drive's CAN id, data rate and watchdog (it answers only there "
                        "afterwards); refused when the new id answers a scan already",
                        "tessel set-can 10 --new-id 12 --new-baud 2M --watchdog 250", common)
    parser.add_argument("id", type=robot.drive_address, help=ID_HELP)
    parser.add_argument("--new-id", type=arguments.drive_id, required=True, metavar="N",
                        help="the drive's new CAN id")
    parser.add_argument("--new-baud", choices=RATES, required=True, metavar="RATE",
                        help=f"the drive's new CAN data rate: {RATES_TEXT}")
    parser.add_argument("--watchdog", type=arguments.watchdog_ms, required=True, metavar="MS",
                        help=f"the drive's CAN watchdog in ms, 0..{MAX_WATCHDOG_MS} (0: none)")
    parser.add_argument("--force", action="store_true",
                        help="send the change even when the new id answers a scan already")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    watchdog = f"{args.watchdog} ms" if args.watchdog else "disabled"
    with open_adapter(args) as adapter:
        answering = scan.heard_ids(adapter)
        if args.new_id != args.id and args.new_id in answering and not args.force:
            raise UsageError(f"id {args.new_id} answers a scan already: two drives on one id "
                             "garble the bus (--force sends the change anyway)")
        message(f"warning: after this command drive {args.id} answers at id {args.new_id} and "
                f"{args.new_baud} only (CAN watchdog {watchdog}); reach it with "
                f"`--baud {args.new_baud}` and id {args.new_id}")
        try:
            adapter.set_drive_can(args.id, args.new_id, args.new_baud, args.watchdog)
        except COMMAND_FAILURES:
            if adapter.adapter_unavailable:
                raise adapter_gone(f"drive {args.id}: CAN configuration change failed") from None
            message(f"drive {args.id}: CAN configuration change failed: {FAILURE_WORDING}")
            return EXIT_DRIVE_FAILED
        # The drive acknowledged; that it answers where it should is what counts.
        if args.new_baud != args.baud:
            scan.set_rate(adapter, args.new_baud)
        if args.new_id not in scan.heard_ids(adapter):
            message(f"drive {args.id} acknowledged the change but does not answer a scan at id "
                    f"{args.new_id}, {args.new_baud}")
            return EXIT_DRIVE_FAILED
    message(f"drive {args.id} now answers at id {args.new_id}, {args.new_baud}; "
            f"`tessel save {args.new_id} --baud {args.new_baud}` keeps it after a power cycle")
    return EXIT_OK
