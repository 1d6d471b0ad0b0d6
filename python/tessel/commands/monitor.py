"""`tessel monitor`: the update loop run, the drives shown live (a table
redrawn in place on a terminal, or a JSON document per refresh)."""

from __future__ import annotations

import argparse
import sys
import time
from typing import Sequence

import tessel
from tessel import arguments, documents, loop, readings
from tessel.commands.common import open_adapter, subcommand
from tessel.commands.options import drive_ids, json_option, motion_of, motion_options, stale_option
from tessel.failures import EXIT_OK
from tessel.freshness import Freshness, watch

REFRESH_S = 0.25


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parser = subcommand(subparsers, "monitor",
                        "run the update loop and show the drives live until Ctrl-C; a drive whose "
                        "newest record is over five cycles old is marked stale, and every drive "
                        "while the adapter's replies fall behind the frames",
                        "tessel monitor 10 11 --enable --mode velocity --velocity 1", common)
    drive_ids(parser)
    parser.add_argument("--seconds", type=arguments.positive_seconds,
                        help="stop after this long instead of at Ctrl-C")
    stale_option(parser)
    json_option(parser, "a JSON document per refresh and line instead of the table: each "
                        "drive's values, whether they are fresh and their age")
    motion_options(parser)
    parser.set_defaults(run=run)


def monitor_document(drives: Sequence[tessel.Dx45], seconds: float, freshness: Freshness,
                     now: float) -> dict:
    """One refresh of `monitor --json`: each drive's reading (readings.reading_document)."""
    return {"time_s": round(seconds, 4),
            "drives": [readings.reading_document(reading)
                       for reading in readings.read_drives(drives, freshness, now)]}


def run(args: argparse.Namespace) -> int:
    live = sys.stdout.isatty()
    motion = motion_of(args)  # refused before anything is sent
    with open_adapter(args) as adapter, \
            loop.update_loop(adapter, args.ids, motion, args.stops) as drives:
        freshness = Freshness(adapter, drives, args.stale_after)
        next_table = REFRESH_S
        shown = 0

        def show_table(seconds: float) -> None:
            nonlocal next_table, shown
            if seconds < next_table:
                return
            next_table += REFRESH_S
            if args.json:
                documents.emit(monitor_document(drives, seconds, freshness, time.monotonic()))
                return
            lines = readings.status_table(drives, seconds, header=live or shown == 0,
                                          freshness=freshness)
            if live and shown:
                # Redraw in place: up over the previous table, then clear below.
                sys.stdout.write(f"\x1b[{len(lines)}F\x1b[J")
            sys.stdout.write("\n".join(lines) + "\n")
            sys.stdout.flush()
            shown += 1

        watch(freshness, args.seconds, show_table)
    return EXIT_OK
