"""`tessel monitor`: the update loop run, the drives shown live (a table
redrawn in place on a terminal, or a JSON document per refresh)."""

from __future__ import annotations

import argparse
import sys
import time
from typing import Optional, Sequence

import tessel
from tessel import arguments, bus_commands, buses, documents, loop, readings, reconnect
from tessel.commands.common import message, open_adapter, subcommand
from tessel.commands.options import (drive_ids, json_option, motion_of, motion_options,
                                     motion_over_buses, stale_option)
from tessel.failures import EXIT_OK, UsageError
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
    reconnect.add_option(parser)
    json_option(parser, "a JSON document per refresh and line instead of the table: each "
                        "drive's values, whether they are fresh and their age")
    motion_options(parser)
    parser.set_defaults(run=run, several_adapters=True)


def monitor_document(drives: Sequence[tessel.Dx45], seconds: float, freshness: Freshness,
                     now: float) -> dict:
    """One refresh of `monitor --json`: each drive's reading (readings.reading_document)."""
    return {"time_s": round(seconds, 4),
            "drives": [readings.reading_document(reading)
                       for reading in readings.read_drives(drives, freshness, now)]}


def run(args: argparse.Namespace) -> int:
    plan = buses.loop_plan(args)  # refused before anything is sent
    if not buses.single_adapter(args, plan):
        if args.reconnect:
            raise UsageError("--reconnect goes with the drives of one adapter")
        return bus_commands.run_monitor(args, plan, motion_over_buses(args))
    live = sys.stdout.isatty()
    reconnect.refuse_with_motion(args)
    motion = motion_of(args)
    watching = reconnect.Reconnecting(args, open_adapter, message)
    next_table = REFRESH_S
    shown = 0
    # The drives of the latest session and how fresh they are; while the
    # adapter is gone, the same drives, every one stale.
    current: list[tuple[list[tessel.Dx45], Freshness]] = []
    gone = False

    def show_table(seconds: float) -> None:
        nonlocal next_table, shown
        if seconds < next_table or not current:
            return
        next_table = seconds + REFRESH_S
        drives, freshness = current[-1]
        if args.json:
            document = monitor_document(drives, seconds, freshness, time.monotonic())
            if args.reconnect:
                document["adapter_gone"] = gone
            documents.emit(document)
            return
        lines = readings.status_table(drives, seconds, header=live or shown == 0,
                                      freshness=freshness)
        if live and shown:
            # Redraw in place: up over the previous table, then clear below.
            sys.stdout.write(f"\x1b[{len(lines)}F\x1b[J")
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()
        shown += 1

    def session(adapter: tessel.Tessel, seconds: Optional[float]) -> None:
        with loop.update_loop(adapter, args.ids, motion, args.stops) as drives:
            freshness = Freshness(adapter, drives, args.stale_after)
            current.append((drives, freshness))
            watch(freshness, seconds, lambda _s: show_table(time.monotonic() - watching.started))

    def on_gone(_text: str) -> None:
        nonlocal gone
        gone = True
        if current:
            current.append((current[-1][0], reconnect.GoneFreshness(current[-1][1])))

    def on_back(_text: str) -> None:
        nonlocal gone
        gone = False

    watching.run(session, on_gone, show_table, on_back)
    return EXIT_OK
