"""`tessel record`: the update loop run for a time, every fresh record
written to a CSV (or NDJSON) file as it is taken."""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path
from typing import Sequence

import tessel
from tessel import arguments, bus_commands, buses, loop, recording
from tessel.commands.common import message, open_adapter, subcommand
from tessel.commands.options import (drive_ids, motion_of, motion_options, motion_over_buses,
                                     stale_option)
from tessel.failures import EXIT_OK, UsageError
from tessel.freshness import WATCH_PERIOD_S, Freshness


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parser = subcommand(subparsers, "record",
                        "run the update loop and write every fresh record to CSV",
                        "tessel record 10 11 --seconds 5 --out run.csv --enable --mode position "
                        "--position 1.5", common)
    drive_ids(parser)
    parser.add_argument("--seconds", type=arguments.positive_seconds, required=True,
                        help="how long to record")
    parser.add_argument("--out", required=True, metavar="FILE.csv",
                        help="the CSV file to write; - for standard output. Each row reaches "
                             "it as it is taken, and the file is synced to the disk at least "
                             "once a second; a write that fails (a full disk) ends the run with "
                             "exit 1, the file ending on its last whole row")
    parser.add_argument("--force", action="store_true", help="overwrite an existing file")
    parser.add_argument("--format", choices=("csv", "ndjson"), default="csv",
                        help="csv (default: a header line, then a row per record) or ndjson "
                             "(a JSON object per record and line, keyed as the CSV header)")
    stale_option(parser)
    motion_options(parser)
    parser.set_defaults(run=run, several_adapters=True)


def open_for_writing(name: str, force: bool) -> recording.RecordingFile:
    """The file a recording goes to; "-" is standard output. Refuses
    (UsageError) an existing file unless `force`, a missing folder and an
    unwritable path."""
    if name == "-":
        sys.stdout.flush()
        return recording.RecordingFile(sys.stdout.fileno(), "standard output")
    path = Path(name)
    if path.exists() and not force:
        raise UsageError(f"{name} exists already; --force overwrites it")
    if not path.parent.is_dir():
        raise UsageError(f"cannot write {name}: there is no folder {path.parent}")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    except OSError as error:
        raise UsageError(f"cannot write {name}: {error.strerror}") from None
    return recording.RecordingFile(fd, name)


def run(args: argparse.Namespace) -> int:
    plan = buses.loop_plan(args)  # refused before anything is sent or written
    if not buses.single_adapter(args, plan):
        motion = motion_over_buses(args)
        with open_for_writing(args.out, args.force) as out:
            return bus_commands.run_record(args, plan, motion, out, message)
    motion = motion_of(args)
    with open_for_writing(args.out, args.force) as out:
        if args.format == "ndjson":
            out.format_rows = recording.ndjson_rows_text
        else:
            out.write_header()
        with open_adapter(args) as adapter, \
                loop.update_loop(adapter, args.ids, motion, args.stops) as drives:
            freshness = Freshness(adapter, drives, args.stale_after)
            recorder = tessel.UpdateReplyRecorder(adapter)
            recorder.start()
            deadline = time.monotonic() + args.seconds
            try:
                while time.monotonic() < deadline:
                    time.sleep(min(WATCH_PERIOD_S, max(0.0, deadline - time.monotonic())))
                    out.write_rows(recorder.take())
                    freshness.check()
            finally:
                recorder.stop()
                out.write_rows(recorder.take())  # nothing more once a write has failed
            fresh = recorder.fresh_rows
    counts = ", ".join(f"drive {drive_id} {fresh.get(drive_id, 0)}" for drive_id in args.ids)
    message(f"recorded fresh records in {args.seconds:g} s to {args.out}: {counts}")
    return EXIT_OK
