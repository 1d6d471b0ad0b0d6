"""The subcommands over several adapters (a robot file, or repeated
--device): `scan`, `apply`, `monitor` and `record` on every bus, each drive
named ADAPTER:ID in their lines and documents.

The adapters are opened in the robot file's order (or the options'); one
that cannot be opened ends the run before anything is sent to a drive, named
(exit 3), and the adapters opened before it are closed again.
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from typing import Callable, Iterator, Sequence

import tessel
from tessel import bus_loop, documents, profile, recording, scan
from tessel.arguments import MAX_DRIVE_ID
from tessel.buses import Bus, LoopPlan
from tessel.bus_loop import BusLoop
from tessel.freshness import WATCH_PERIOD_S
from tessel.loop import Motion
from tessel.library_lines import announcement_hidden
from tessel.failures import EXIT_DRIVE_FAILED, EXIT_OK, AdapterFault, UsageError
from tessel.robot import Robot

Message = Callable[[str], None]
MONITOR_REFRESH_S = 0.25


def open_bus(bus: Bus, verbose: bool) -> tessel.Tessel:
    """One bus's adapter, open; AdapterFault naming the bus when it cannot be."""
    try:
        with announcement_hidden(verbose):
            adapter = tessel.Tessel(bus.baud, verbose, device=bus.device)
    except tessel.AdapterNotFound as error:
        raise AdapterFault(f"{bus.name}: no adapter: {error}") from error
    if not adapter.answered_at_start:
        adapter.close()
        raise AdapterFault(f"{bus.name}: the adapter did not answer its reset or data-rate "
                           "request")
    return adapter


@contextlib.contextmanager
def opened(buses: Sequence[Bus], verbose: bool) -> Iterator[list[tessel.Tessel]]:
    """Every bus's adapter, open while the block lasts (closed in the reverse order)."""
    with contextlib.ExitStack() as stack:
        yield [stack.enter_context(open_bus(bus, verbose)) for bus in buses]


def run_scan(args: argparse.Namespace, buses: Sequence[Bus], message: Message) -> int:
    """Every bus scanned: a line per drive heard (ADAPTER:ID), or one
    document; exit 1 when a bus answered garbled or not at all, or a drive the
    robot file lists was not heard."""
    if args.detail:
        raise UsageError("scan --detail takes one adapter: give one --device, or run it once "
                         "per adapter")
    found: list[tuple[Bus, list[int], bool]] = []
    with opened(buses, args.verbose) as adapters:
        for bus, adapter in zip(buses, adapters):
            heard = scan.heard_ids(adapter)
            good = [drive for drive in heard if drive <= MAX_DRIVE_ID]
            found.append((bus, good, len(good) < len(heard)))
    if args.json:
        documents.emit({"adapters": [{"adapter": bus.name, "device": bus.device,
                                      **documents.scan_document(good, garbled)}
                                     for bus, good, garbled in found]})
    else:
        for bus, good, _garbled in found:
            for drive in good:
                print(bus.drive_name(drive))
    status = EXIT_OK
    for bus, good, garbled in found:
        missing = [drive for drive in bus.listed if drive not in good]
        if garbled:
            message(f"{bus.name}: some answer was garbled (an id above {MAX_DRIVE_ID}): two "
                    "drives may share an id")
        if not good:
            message(f"{bus.name}: no drive answered the scan")
        elif missing:
            message(f"{bus.name}: the robot file lists {', '.join(map(str, missing))}, which "
                    "did not answer the scan")
        if garbled or not good or missing:
            status = EXIT_DRIVE_FAILED
    return status


def run_apply(args: argparse.Namespace, robot: Robot, buses: Sequence[Bus],
              message: Message) -> int:
    """Every drive's settings in the robot file, bus by bus, each command
    acknowledged (--save: then saved); the first that is not stops the run."""
    by_name = {bus.name: bus for bus in buses}
    chosen = [(by_name[address.adapter], address.drive, robot.settings(address))
              for address in robot.addresses() if robot.settings(address)]
    if args.dry_run:
        for bus, drive, settings in chosen:
            for setting in settings:
                print(f"drive {bus.drive_name(drive)}: {setting.shown}")
            if args.save:
                print(f"drive {bus.drive_name(drive)}: save the configuration in flash")
        return EXIT_OK
    with opened(buses, args.verbose) as adapters:
        adapter_of = dict(zip((bus.name for bus in buses), adapters))
        for bus, drive, settings in chosen:
            failed = profile.apply_drive(adapter_of[bus.name], drive, settings, bus.baud,
                                         args.save, _named_message(bus, message))
            if failed:
                message(f"drive {bus.drive_name(drive)}: {failed}; nothing more was sent")
                return EXIT_DRIVE_FAILED
    return EXIT_OK


def _named_message(bus: Bus, message: Message) -> Message:
    """profile.py's lines ("drive 10: ...") with the drive named ADAPTER:ID."""
    def named(text: str) -> None:
        prefix = "drive "
        if text.startswith(prefix):
            drive, _, rest = text[len(prefix):].partition(":")
            text = f"{prefix}{bus.name}:{drive}:{rest}"
        message(text)
    return named


def loops_for(plan: LoopPlan, adapters: Sequence[tessel.Tessel], motion: Motion) -> list[BusLoop]:
    """A BusLoop for every bus of the plan, in its order."""
    runs = []
    for bus, adapter in zip(plan.buses(), adapters):
        ids = [drive for on_bus, drive in plan.drives if on_bus == bus]
        runs.append(BusLoop(bus, adapter, ids, bus_loop.bus_motion(motion, bus, ids, plan.targets)))
    return runs


def run_monitor(args: argparse.Namespace, plan: LoopPlan, motion: Motion) -> int:
    """`monitor` over several buses: one table (or document) of every bus's drives."""
    live = sys.stdout.isatty()
    with opened(plan.buses(), args.verbose) as adapters:
        runs = loops_for(plan, adapters, motion)
        with bus_loop.group_loop(runs, args.stops):
            bus_loop.start_watching(runs, args.stale_after)
            next_table = MONITOR_REFRESH_S
            shown = 0

            def show_table(seconds: float) -> None:
                nonlocal next_table, shown
                if seconds < next_table:
                    return
                next_table += MONITOR_REFRESH_S
                if args.json:
                    documents.emit(bus_loop.monitor_document(runs, seconds, time.monotonic()))
                    return
                lines = bus_loop.status_table(runs, seconds, header=live or shown == 0)
                if live and shown:
                    # Redraw in place: up over the previous table, then clear below.
                    sys.stdout.write(f"\x1b[{len(lines)}F\x1b[J")
                sys.stdout.write("\n".join(lines) + "\n")
                sys.stdout.flush()
                shown += 1

            bus_loop.watch(runs, args.seconds, show_table)
    return EXIT_OK


def run_record(args: argparse.Namespace, plan: LoopPlan, motion: Motion,
               out: recording.RecordingFile, message: Message) -> int:
    """`record` over several buses: every bus's fresh records into one file,
    each row with its adapter's name first (BUS_CSV_HEADER)."""
    if args.format == "ndjson":
        out.format_rows = recording.bus_ndjson_rows_text
    else:
        out.format_rows = recording.bus_rows_text
        out.write_header(recording.BUS_CSV_HEADER)
    with opened(plan.buses(), args.verbose) as adapters:
        runs = loops_for(plan, adapters, motion)
        with bus_loop.group_loop(runs, args.stops):
            bus_loop.start_watching(runs, args.stale_after)
            recorders = [tessel.UpdateReplyRecorder(run.adapter) for run in runs]
            for recorder in recorders:
                recorder.start()
            deadline = time.monotonic() + args.seconds

            def write_taken() -> None:
                out.write_rows([(run.bus.name, row) for run, recorder in zip(runs, recorders)
                                for row in recorder.take()])

            try:
                while time.monotonic() < deadline:
                    time.sleep(min(WATCH_PERIOD_S, max(0.0, deadline - time.monotonic())))
                    write_taken()
                    bus_loop.check(runs)
            finally:
                for recorder in recorders:
                    recorder.stop()
                write_taken()
            fresh = [(run, recorder.fresh_rows) for run, recorder in zip(runs, recorders)]
    counts = ", ".join(f"drive {run.bus.drive_name(drive)} {rows.get(drive, 0)}"
                       for run, rows in fresh for drive in run.ids)
    message(f"recorded fresh records in {args.seconds:g} s to {args.out}: {counts}")
    return EXIT_OK
