"""`tessel scan`: the ids of the drives that answer a bus scan (--detail:
whether each answers in its application)."""

from __future__ import annotations

import argparse
from typing import Sequence

from tessel import bus_commands, buses, documents, scan
from tessel.arguments import MAX_DRIVE_ID
from tessel.commands.common import message, open_adapter, subcommand
from tessel.commands.options import json_option
from tessel.failures import EXIT_DRIVE_FAILED, EXIT_OK


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parser = subcommand(subparsers, "scan",
                        "print the ids of the drives that answer, one a line (--detail: whether "
                        "each answers in its application)", "tessel scan --baud 1M", common)
    json_option(parser, "print one JSON document instead of the lines")
    parser.add_argument(
        "--detail", action="store_true",
        help="also ask each drive for its diagnostic text: a line per drive saying whether it "
             "answers in its application or only the scan (perhaps in its bootloader, with the "
             "command that recovers it); on a bus at another rate than 1M, drives waiting in "
             "their bootloader at 1M are listed too; exit 1 when any does not answer")
    parser.set_defaults(run=run, several_adapters=True)


def run(args: argparse.Namespace) -> int:
    on = buses.buses_of(args)
    if len(on) > 1 or on[0].listed:
        return bus_commands.run_scan(args, on, message)
    args.device = on[0].device
    if args.detail:
        answering = scan.run_detail(args, open_adapter, message, MAX_DRIVE_ID)
        return EXIT_OK if answering else EXIT_DRIVE_FAILED
    with open_adapter(args) as adapter:
        heard = scan.heard_ids(adapter)
    good = [found for found in heard if found <= MAX_DRIVE_ID]
    if args.json:
        documents.emit(documents.scan_document(good, garbled=len(good) < len(heard)))
    else:
        for found in good:
            print(found)
    if len(good) < len(heard):
        # An id no drive can have is what two drives answering at once sound like.
        message("some answer was garbled (an id above 2047): two drives may share an id")
        return EXIT_DRIVE_FAILED
    if not good:
        message("no drive answered the scan")
        return EXIT_DRIVE_FAILED
    return EXIT_OK
