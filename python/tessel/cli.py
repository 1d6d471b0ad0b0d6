"""The `tessel` drive tool: scan the bus, configure one drive, watch or record
drives under the update loop, and plot a recording.

Standard output carries only results (ids, tables, a drive's text), so the
tool pipes into other programs; the library's own lines and the tool's
messages go to standard error. Exit statuses: 0 done, 1 a drive refused or did
not answer (or went stale; `adapters`: none found), 2 wrong usage, 3 no adapter
(or the adapter gone, or in use by another program).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
import types
from pathlib import Path
from typing import Callable, Optional, Sequence

import tessel
from tessel import (arguments, documents, failures, flash, loop, profile, readings, recording, scan,
                    view)
from tessel.failures import (EXIT_DRIVE_FAILED, EXIT_NO_ADAPTER, EXIT_OK, EXIT_USAGE,
                             AdapterFault, UsageError)
from tessel.commands import doctor as doctor_command, send as send_command
from tessel.freshness import DEFAULT_STALE_AFTER_S, WATCH_PERIOD_S, Freshness, watch
from tessel.stopping import StopSignals

MAX_DRIVE_ID = tessel.MAX_DRIVE_ID
MAX_WATCHDOG_MS = 0xFFFF
RATES = ("1M", "2M", "5M", "8M")
MODES = {mode.name.lower(): mode
         for mode in (tessel.IDLE, tessel.POSITION, tessel.VELOCITY, tessel.TORQUE,
                      tessel.IMPEDANCE)}
MONITOR_REFRESH_S = 0.25


def message(text: str) -> None:
    try:
        print(f"tessel: {text}", file=sys.stderr, flush=True)
    except OSError:
        pass  # a terminal hung up takes its messages with it; the run still ends cleanly


def drive_id(text: str) -> int:
    value = arguments.number(text, lambda t: int(t, 0), "a drive id")
    if not 0 <= value <= MAX_DRIVE_ID:
        raise argparse.ArgumentTypeError(f"drive id {value} is outside 0..{MAX_DRIVE_ID}")
    return value


def watchdog_ms(text: str) -> int:
    value = arguments.number(text, int, "a number of milliseconds")
    if not 0 <= value <= MAX_WATCHDOG_MS:
        raise argparse.ArgumentTypeError(
            f"watchdog {value} ms is outside 0..{MAX_WATCHDOG_MS} (0: none)")
    return value


# The largest current limit the tool sends. Not a rating of the drive (the library
# sends any value): a guard against a slip of the keyboard (1e9, a misplaced
# decimal point) reaching a drive that would take it. A larger limit is set
# through the library.
MAX_CURRENT_LIMIT_A = 50.0


def armed_watchdog_ms(text: str) -> int:
    value = watchdog_ms(text)
    if value == 0:
        raise argparse.ArgumentTypeError(
            f"watchdog 0 ms arms nothing: give 1..{MAX_WATCHDOG_MS} (--no-watchdog for none)")
    return value


def current_limit(text: str) -> float:
    value = arguments.number(text, float, "a current in amperes")
    if not math.isfinite(value) or not 0 < value <= MAX_CURRENT_LIMIT_A:
        raise argparse.ArgumentTypeError(
            f"current limit {text} A is not a number above 0 and at most "
            f"{MAX_CURRENT_LIMIT_A:g} A")
    return value


def positive_seconds(text: str) -> float:
    value = arguments.number(text, float, "a number of seconds")
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text} seconds is not a positive time")
    return value


def port_number(text: str) -> int:
    value = arguments.number(text, int, "a port number")
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port {value} is outside 0..65535 (0: any free one)")
    return value


def target(text: str) -> tuple[Optional[int], float]:
    """VALUE for every drive, or ID=VALUE for one."""
    drive, _, value = text.rpartition("=")
    try:
        return (drive_id(drive) if drive else None), float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not VALUE or ID=VALUE") from None


def control_mode(text: str) -> tessel.Dx45Mode_E:
    try:
        return MODES[text.lower()]
    except KeyError:
        raise argparse.ArgumentTypeError(
            f"mode '{text}' is not one of {', '.join(MODES)}") from None


# What the bash completion offers for a control mode (see completion.py).
control_mode.completion_words = tuple(MODES)  # type: ignore[attr-defined]


def open_adapter(args: argparse.Namespace) -> tessel.Tessel:
    # --device unset: None, and the library reads TESSEL_DEVICE itself.
    adapter = tessel.Tessel(args.baud, args.verbose, device=args.device)
    if not adapter.answered_at_start:
        adapter.close()
        raise AdapterFault("the adapter did not answer its reset or data-rate request")
    return adapter


# ---- subcommands -------------------------------------------------------------


def run_scan(args: argparse.Namespace) -> int:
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


# A drive command: what it does to the adapter; it raises what the library
# raises (failures.COMMAND_FAILURES) when the drive does not take it.
DriveCommand = Callable[[tessel.Tessel, argparse.Namespace], None]


def _registered_then(command: DriveCommand) -> DriveCommand:
    """The library looks these drives up in its list, so they are registered first."""
    def run(adapter: tessel.Tessel, args: argparse.Namespace) -> None:
        with failures.failing_as(f"drive {args.id}: registering it"):
            adapter.add_drive(args.id)
        command(adapter, args)
    return run


def _enable(adapter: tessel.Tessel, args: argparse.Namespace) -> None:
    """Arms the drive's CAN watchdog first when asked."""
    if args.watchdog is not None:
        with failures.failing_as(f"drive {args.id}: arming its CAN watchdog ({args.watchdog} ms)"):
            loop.set_watchdog(adapter, args.id, args.watchdog, args.baud)
    adapter.enable_drive(args.id)


DRIVE_COMMANDS: dict[str, tuple[str, DriveCommand]] = {
    "blink": (
        "blinking",
        lambda a, args: a.blink_drive(args.id)),
    "enable": (
        "enabling",
        _enable),
    "disable": (
        "disabling",
        _registered_then(lambda a, args: a.disable_drive(args.id))),
    "mode": (
        "setting the control mode",
        _registered_then(lambda a, args: a.set_drive_mode(args.id, args.mode))),
    "zero": (
        "setting the zero position",
        lambda a, args: a.zero_drive_encoder(args.id)),
    "current-limit": (
        "setting the current limit",
        lambda a, args: a.set_current_limit(args.id, args.amps)),
    "save": (
        "saving the configuration in flash",
        lambda a, args: a.save_drive_configuration(args.id)),
    "calibrate": (
        "starting the calibration",
        lambda a, args: a.start_calibration(args.id)),
}


def run_drive_command(args: argparse.Namespace) -> int:
    what, command = DRIVE_COMMANDS[args.command]
    with open_adapter(args) as adapter:
        try:
            command(adapter, args)
        except failures.COMMAND_FAILURES:
            message(f"drive {args.id}: {what} failed: {failures.FAILURE_WORDING}")
            return EXIT_DRIVE_FAILED
    message(f"drive {args.id}: {what} done")
    return EXIT_OK


def run_diag(args: argparse.Namespace) -> int:
    with open_adapter(args) as adapter:
        try:
            text: Optional[str] = adapter.diagnostic_text(args.id)
        except failures.COMMAND_FAILURES:
            text = None
    if args.json:
        documents.emit(documents.diag_document(args.id, text))
    # Like the library, a reply counts whatever its status byte says; a drive
    # that answered nothing has no text to show.
    if not text:
        message(f"drive {args.id}: diagnostic failed: {failures.FAILURE_WORDING}")
        return EXIT_DRIVE_FAILED
    if not args.json:
        print(text)
    return EXIT_OK


def run_set_can(args: argparse.Namespace) -> int:
    watchdog = f"{args.watchdog} ms" if args.watchdog else "disabled"
    with open_adapter(args) as adapter:
        answering = adapter.ping()
        if args.new_id != args.id and args.new_id in answering and not args.force:
            raise UsageError(f"id {args.new_id} answers a scan already: two drives on one id "
                             "garble the bus (--force sends the change anyway)")
        message(f"warning: after this command drive {args.id} answers at id {args.new_id} and "
                f"{args.new_baud} only (CAN watchdog {watchdog}); reach it with "
                f"`--baud {args.new_baud}` and id {args.new_id}")
        try:
            adapter.set_drive_can(args.id, args.new_id, args.new_baud, args.watchdog)
        except failures.COMMAND_FAILURES:
            message(f"drive {args.id}: CAN configuration change failed: {failures.FAILURE_WORDING}")
            return EXIT_DRIVE_FAILED
        # The drive acknowledged; that it answers where it should is what counts.
        if args.new_baud != args.baud:
            scan.set_rate(adapter, args.new_baud)
        if args.new_id not in adapter.ping():
            message(f"drive {args.id} acknowledged the change but does not answer a scan at id "
                    f"{args.new_id}, {args.new_baud}")
            return EXIT_DRIVE_FAILED
    message(f"drive {args.id} now answers at id {args.new_id}, {args.new_baud}; "
            f"`tessel save {args.new_id} --baud {args.new_baud}` keeps it after a power cycle")
    return EXIT_OK


def _motion(args: argparse.Namespace) -> loop.Motion:
    if len(set(args.ids)) > tessel.MAX_UPDATE_DRIVES:
        raise UsageError(f"{len(set(args.ids))} drives: the update loop takes at most "
                         f"{tessel.MAX_UPDATE_DRIVES} (the most records an update frame holds)")
    for target_id, _value in (*args.position, *args.velocity, *args.torque):
        if target_id is not None and target_id not in args.ids:
            listed = " ".join(map(str, args.ids))
            raise UsageError(f"a target for drive {target_id}, which is not among {listed}")
    return loop.Motion(enable=args.enable, mode=args.mode, position=args.position,
                       velocity=args.velocity, torque=args.torque, watchdog=_watchdog(args))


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


def run_monitor(args: argparse.Namespace) -> int:
    live = sys.stdout.isatty()
    motion = _motion(args)  # refused before anything is sent
    with open_adapter(args) as adapter, \
            loop.update_loop(adapter, args.ids, motion, args.stops) as drives:
        freshness = Freshness(adapter, drives, args.stale_after)
        next_table = MONITOR_REFRESH_S
        shown = 0

        def show_table(seconds: float) -> None:
            nonlocal next_table, shown
            if seconds < next_table:
                return
            next_table += MONITOR_REFRESH_S
            if args.json:
                documents.emit(documents.monitor_document(drives, seconds, freshness,
                                                          time.monotonic()))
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


def run_view(args: argparse.Namespace) -> int:
    motion = _motion(args)  # refused before anything is sent
    with open_adapter(args) as adapter:
        # Listening before the loop starts: a port in use is refused before a
        # drive is touched.
        try:
            server = view.ViewServer(args.bind, args.port)
        except view.ListenError as error:
            raise UsageError(str(error)) from None
        print(server.url, flush=True)
        ending = "the run ended: its time was up"
        try:
            with loop.update_loop(adapter, args.ids, motion, args.stops) as drives:
                freshness = Freshness(adapter, drives, args.stale_after)
                feed = view.Feed(adapter, drives, freshness, server.hub, args.stale_after)
                feed.start()
                server.serve()
                try:
                    watch(freshness, args.seconds, feed.each_period)
                finally:
                    feed.stop()
        except (failures.ToolFailure, KeyboardInterrupt) as error:
            # A stop signal says here what became of the drives.
            ending = f"the run ended: {str(error) or 'interrupted'}"
            raise
        finally:
            # Only now, with the loop ended and the drives disabled, is the
            # page told so.
            server.close(ending)
    return EXIT_OK


def _open_for_writing(name: str, force: bool) -> recording.RecordingFile:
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


def run_record(args: argparse.Namespace) -> int:
    motion = _motion(args)  # refused before anything is sent or written
    with _open_for_writing(args.out, args.force) as out:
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


ADAPTER_COLUMNS = ("node", "by-id link", "serial", "holder")


def adapter_fields(node: dict) -> tuple[str, str, str, str]:
    """One adapter node as `tessel adapters` shows it: node, by-id link, serial, holder."""
    if not node["in_use"]:
        holder = "free"
    elif node["command"]:
        holder = f"in use by {node['pid']} ({node['command']})"
    else:
        holder = f"in use by {node['pid']}"
    return node["node"], node["by_id"] or "-", node["serial"] or "-", holder


def adapter_table(nodes: Sequence[dict]) -> list[str]:
    """The column headers, then one line per node, the columns aligned."""
    rows = [ADAPTER_COLUMNS, *(adapter_fields(node) for node in nodes)]
    widths = [max(len(row[column]) for row in rows) for column in range(len(ADAPTER_COLUMNS) - 1)]
    return ["  ".join([*(text.ljust(width) for text, width in zip(row, widths)), row[-1]])
            for row in rows]


def run_adapters(args: argparse.Namespace) -> int:
    nodes = tessel.adapters()
    if args.json:
        print(json.dumps(nodes, indent=2))
    elif nodes:
        print("\n".join(adapter_table(nodes)))
    if not nodes:
        message("no adapter found (no /dev/ttyACM<n> with the adapter's USB id 0069:1000)")
        return EXIT_DRIVE_FAILED
    return EXIT_OK


def _plot_module() -> types.ModuleType:
    """tessel.plot, or a UsageError naming the package to install when
    matplotlib is missing (it is only recommended by the tool's package)."""
    try:
        from tessel import plot  # matplotlib is slow to import; only `plot` needs it
    except ModuleNotFoundError as error:
        if (error.name or "").partition(".")[0] != "matplotlib":
            raise
        raise UsageError("plotting needs matplotlib, which is not installed: "
                         "apt-get install python3-matplotlib") from None
    return plot


def run_plot(args: argparse.Namespace) -> int:
    plot = _plot_module()
    out = Path(args.out)
    formats = plot.image_formats()
    if out.suffix.lstrip(".").lower() not in formats:
        raise UsageError(f"cannot write {args.out}: its extension is no image format "
                         f"({', '.join('.' + name for name in sorted(formats))})")
    if not out.parent.is_dir():
        raise UsageError(f"cannot write {args.out}: there is no folder {out.parent}")
    try:
        recording = plot.read_recording(Path(args.csv))
    except OSError as error:
        raise UsageError(f"cannot read {args.csv}: {error.strerror}") from None
    except ValueError as error:
        raise UsageError(f"cannot read {args.csv}: {error}") from None
    try:
        plot.plot_recording(recording, out)
    except OSError as error:
        raise UsageError(f"cannot write {args.out}: {error.strerror}") from None
    rows = sum(len(drive_rows) for drive_rows in recording.values())
    left_out = " (not its last line, which was cut short)" if plot.ends_cut_short(
        Path(args.csv)) else ""
    message(f"plotted {rows} rows of drives {', '.join(map(str, recording))} to "
            f"{args.out}{left_out}")
    return EXIT_OK


def run_apply(args: argparse.Namespace) -> int:
    try:
        applied = profile.run(args, open_adapter, message)
    except profile.ProfileRefused as error:
        for line in str(error).splitlines():
            message(line)
        message("nothing was sent")
        return EXIT_USAGE
    return EXIT_OK if applied else EXIT_DRIVE_FAILED


def run_flash(args: argparse.Namespace) -> int:
    return flash.run(args, lambda baud: tessel.Tessel(baud, args.verbose, device=args.device),
                     message, args.stops)


# ---- command line ------------------------------------------------------------


def _adapter_options(with_defaults: bool) -> argparse.ArgumentParser:
    """The options of every subcommand that talks to the adapter. They are
    accepted before the subcommand too: there they carry the defaults, and a
    subcommand sets one only when it is given after it."""
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--baud", choices=RATES, metavar="RATE",
                        default="1M" if with_defaults else argparse.SUPPRESS,
                        help="the bus's CAN data rate: 1M, 2M, 5M or 8M (default 1M)")
    common.add_argument("-v", "--verbose", action="store_true",
                        default=False if with_defaults else argparse.SUPPRESS,
                        help="show the library's own lines (on standard error)")
    common.add_argument("--device", metavar="PATH",
                        default=None if with_defaults else argparse.SUPPRESS,
                        help="the adapter's node: /dev/ttyACM<n> or a link to it such as "
                             "/dev/serial/by-id/... (default: TESSEL_DEVICE, else the first "
                             "adapter found; see `tessel adapters`)")
    return common


def _json_option(parser: argparse.ArgumentParser, text: str) -> None:
    parser.add_argument("--json", action="store_true", help=text)


def _stale_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--stale-after", type=positive_seconds, metavar="SECONDS",
                        default=DEFAULT_STALE_AFTER_S,
                        help="end the run (exit 1) when a drive has had no fresh record for "
                             "this long, or when the adapter's replies fall this far behind "
                             f"the update frames (default {DEFAULT_STALE_AFTER_S:g})")


def _motion_options(parser: argparse.ArgumentParser) -> None:
    motion = parser.add_argument_group("motion (nothing moves unless asked)")
    motion.add_argument("--enable", action="store_true",
                        help="enable the drives for the run, disable them after it")
    motion.add_argument("--mode", type=control_mode,
                        help=f"control mode for the run: {', '.join(MODES)}")
    for quantity in ("position", "velocity", "torque"):
        motion.add_argument(f"--{quantity}", type=target, action="append", default=[],
                            metavar="[ID=]VALUE",
                            help=f"{quantity} target, for every drive or for drive ID "
                                 "(repeatable)")
    motion.add_argument("--watchdog", type=armed_watchdog_ms, metavar="MS",
                        help=f"{WATCHDOG_HELP}; armed before the drives are enabled (default "
                             f"with --enable: {loop.DEFAULT_WATCHDOG_MS})")
    motion.add_argument("--watchdog-after", type=watchdog_ms, metavar="MS",
                        help="the CAN watchdog the drives keep after the run, "
                             f"0..{MAX_WATCHDOG_MS} (default 0: none), set after they are "
                             "disabled; a drive that could not be disabled keeps the run's")
    motion.add_argument("--no-watchdog", action="store_true",
                        help="leave the drives' CAN watchdog as it is: an enabled drive whose "
                             "host dies keeps its last targets")


WATCHDOG_HELP = (f"arm each drive's own CAN watchdog, 1..{MAX_WATCHDOG_MS} ms: a drive that "
                 "hears no frame for MS disables itself, so it stops on its own when the host "
                 "falls silent (killed, crashed, cable pulled). Set with the CAN configuration "
                 "command, which restates the drive's id and --baud; not saved in the drive's "
                 "flash (a power cycle brings back what was saved)")

EXIT_STATUS_TEXT = ("exit status: 0 done, 1 a drive refused or did not answer (or went stale; "
                    "adapters: none found), 2 wrong usage, 3 no adapter (or the adapter failed, "
                    "is gone or is in use by another program)")
# The subcommands that open no adapter have fewer outcomes.
OFFLINE_EXIT_STATUS_TEXT = {
    "adapters": "exit status: 0 at least one adapter found, 1 none found",
    "plot": "exit status: 0 done, 2 wrong usage (a recording it cannot read, a picture it cannot "
            "write, matplotlib not installed)",
}

# Subcommand: what it does (its help and description), and an example.
SUBCOMMANDS = {
    "adapters": ("list the adapters (node, by-id link, USB serial, free or in use by PID "
                 "(COMMAND)) without opening any; exit 1 when there is none",
                 "tessel adapters --json"),
    "scan": ("print the ids of the drives that answer, one a line (--detail: whether each "
             "answers in its application)", "tessel scan --baud 1M"),
    "blink": ("blink the drive's LEDs", "tessel blink 10"),
    "enable": ("enable the drive", "tessel enable 10"),
    "disable": ("disable the drive", "tessel disable 10"),
    "zero": ("make the drive's present position its zero", "tessel zero 10"),
    "save": ("save the drive's configuration in its flash", "tessel save 10"),
    "calibrate": ("start the drive's calibration", "tessel calibrate 10"),
    "diag": ("print the drive's diagnostic text", "tessel diag 10"),
    "mode": ("set the drive's control mode", "tessel mode 10 velocity"),
    "current-limit": (f"set the drive's current limit (above 0, at most "
                      f"{MAX_CURRENT_LIMIT_A:g} A)", "tessel current-limit 10 2.5"),
    "set-can": ("change the drive's CAN id, data rate and watchdog (it answers only there "
                "afterwards); refused when the new id answers a scan already",
                "tessel set-can 10 --new-id 12 --new-baud 2M --watchdog 250"),
    "monitor": ("run the update loop and show the drives live until Ctrl-C; a drive whose "
                "newest record is over five cycles old is marked stale, and every drive "
                "while the adapter's replies fall behind the frames",
                "tessel monitor 10 11 --enable --mode velocity --velocity 1"),
    "record": ("run the update loop and write every fresh record to CSV",
               "tessel record 10 11 --seconds 5 --out run.csv --enable --mode position "
               "--position 1.5"),
    "view": ("run the update loop and serve a live page of the drives to a browser (plots, "
             "newest values, stale drives, loop figures) until Ctrl-C; the page controls nothing",
             "tessel view 10 11 --enable --mode velocity --velocity 1"),
    "plot": ("plot a recording: one panel per quantity, one line per drive, targets dashed",
             "tessel plot run.csv --out run.png"),
    "apply": ("apply a profile (a TOML file, a table per drive id) to the drives: current "
              "limit, control mode and CAN watchdog, each acknowledged; a profile with a bad "
              "value sends nothing", "tessel apply robot.toml --save"),
}

SINGLE_DRIVE_COMMANDS = ("blink", "enable", "disable", "zero", "save", "calibrate", "diag")
ID_HELP = f"the drive's CAN id (0..{MAX_DRIVE_ID}; 0x prefix for hexadecimal)"


def _subcommand(commands: argparse._SubParsersAction, name: str,
                parents: Sequence[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    text, example = SUBCOMMANDS[name]
    return commands.add_parser(name, parents=parents, help=text,
                               description=text[0].upper() + text[1:] + ".",
                               epilog=f"example: {example}\n"
                                      f"{OFFLINE_EXIT_STATUS_TEXT.get(name, EXIT_STATUS_TEXT)}",
                               formatter_class=argparse.RawDescriptionHelpFormatter)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessel", parents=[_adapter_options(with_defaults=True)],
        description="Scan, configure, watch, record and plot Dx45 drives through a Tessel "
                    "adapter. Adapter options (--baud, -v, --device) go before or after the subcommand. "
                    "The adapter: --device PATH, else the node TESSEL_DEVICE names, else the "
                    "first found; one program at a time can use an adapter.",
        epilog=f"example: tessel scan\n{EXIT_STATUS_TEXT}\n"
               "`tessel COMMAND --help` describes each subcommand; see also tessel(1).",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version=f"tessel {tessel.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    common = [_adapter_options(with_defaults=False)]

    adapters = _subcommand(commands, "adapters", [])
    adapters.add_argument("--json", action="store_true", help="print them as a JSON list")
    scan_parser = _subcommand(commands, "scan", common)
    _json_option(scan_parser, "print one JSON document instead of the lines")
    scan_parser.add_argument(
        "--detail", action="store_true",
        help="also ask each drive for its diagnostic text: a line per drive saying whether it "
             "answers in its application or only the scan (perhaps in its bootloader, with the "
             "command that recovers it); on a bus at another rate than 1M, drives waiting in "
             "their bootloader at 1M are listed too; exit 1 when any does not answer")
    single = {name: _subcommand(commands, name, common) for name in SINGLE_DRIVE_COMMANDS}
    for parser_of_one in single.values():
        parser_of_one.add_argument("id", type=drive_id, help=ID_HELP)
    _json_option(single["diag"], "print one JSON document: the id and the text (null when "
                                 "the drive did not answer)")
    single["enable"].add_argument("--watchdog", type=armed_watchdog_ms, metavar="MS",
                                  help=f"{WATCHDOG_HELP}; armed before the drive is enabled, "
                                       "and kept: the drive stays enabled only while a program "
                                       "talks to it")
    mode = _subcommand(commands, "mode", common)
    mode.add_argument("id", type=drive_id, help=ID_HELP)
    mode.add_argument("mode", type=control_mode, metavar="MODE", help=", ".join(MODES))
    limit = _subcommand(commands, "current-limit", common)
    limit.add_argument("id", type=drive_id, help=ID_HELP)
    limit.add_argument("amps", type=current_limit, metavar="AMPS",
                       help=f"the limit in amperes, above 0 and at most {MAX_CURRENT_LIMIT_A:g} "
                            "(a guard against slips of the keyboard)")

    can = _subcommand(commands, "set-can", common)
    can.add_argument("id", type=drive_id, help=ID_HELP)
    can.add_argument("--new-id", type=drive_id, required=True, metavar="N",
                     help="the drive's new CAN id")
    can.add_argument("--new-baud", choices=RATES, required=True, metavar="RATE",
                     help="the drive's new CAN data rate: 1M, 2M, 5M or 8M")
    can.add_argument("--watchdog", type=watchdog_ms, required=True, metavar="MS",
                     help=f"the drive's CAN watchdog in ms, 0..{MAX_WATCHDOG_MS} (0: none)")
    can.add_argument("--force", action="store_true",
                     help="send the change even when the new id answers a scan already")

    monitor = _subcommand(commands, "monitor", common)
    monitor.add_argument("ids", type=drive_id, nargs="+", metavar="ID",
                         help=f"the drives' CAN ids (at most {tessel.MAX_UPDATE_DRIVES})")
    monitor.add_argument("--seconds", type=positive_seconds,
                         help="stop after this long instead of at Ctrl-C")
    _stale_option(monitor)
    _json_option(monitor, "a JSON document per refresh and line instead of the table: each "
                          "drive's values, whether they are fresh and their age")
    _motion_options(monitor)

    record = _subcommand(commands, "record", common)
    record.add_argument("ids", type=drive_id, nargs="+", metavar="ID",
                        help=f"the drives' CAN ids (at most {tessel.MAX_UPDATE_DRIVES})")
    record.add_argument("--seconds", type=positive_seconds, required=True,
                        help="how long to record")
    record.add_argument("--out", required=True, metavar="FILE.csv",
                        help="the CSV file to write; - for standard output. Each row reaches "
                             "it as it is taken, and the file is synced to the disk at least "
                             "once a second; a write that fails (a full disk) ends the run with "
                             "exit 1, the file ending on its last whole row")
    record.add_argument("--force", action="store_true", help="overwrite an existing file")
    record.add_argument("--format", choices=("csv", "ndjson"), default="csv",
                        help="csv (default: a header line, then a row per record) or ndjson "
                             "(a JSON object per record and line, keyed as the CSV header)")
    _stale_option(record)
    _motion_options(record)

    viewer = _subcommand(commands, "view", common)
    viewer.add_argument("ids", type=drive_id, nargs="+", metavar="ID",
                        help=f"the drives' CAN ids (at most {tessel.MAX_UPDATE_DRIVES})")
    viewer.add_argument("--seconds", type=positive_seconds,
                        help="stop after this long instead of at Ctrl-C")
    viewer.add_argument("--port", type=port_number, default=view.DEFAULT_PORT,
                        help=f"the port to serve the page on (default {view.DEFAULT_PORT}; "
                             "0: any free one); the page's address is printed first")
    viewer.add_argument("--bind", default=view.DEFAULT_BIND, metavar="ADDR",
                        help=f"the address to listen on (default {view.DEFAULT_BIND}: this "
                             "computer only; from another one, through an SSH tunnel: ssh -L "
                             f"{view.DEFAULT_PORT}:127.0.0.1:{view.DEFAULT_PORT} robot). Any "
                             "other address (0.0.0.0: every network) lets everyone who can "
                             "reach this computer watch the drives: the page has no password "
                             "and no encryption, though it controls nothing")
    viewer.add_argument("--stale-after", type=positive_seconds, metavar="SECONDS",
                        help="end the run (exit 1) when a drive has had no fresh record for "
                             "this long (default: keep running, the drive shown stale)")
    _motion_options(viewer)

    plot = _subcommand(commands, "plot", [])
    plot.add_argument("csv", metavar="FILE.csv", help="a recording made by `tessel record`")
    plot.add_argument("--out", required=True, metavar="FILE.png",
                      help="the picture to write; its extension chooses the format (.png, "
                           ".svg, .pdf, ...)")

    flash.add_parser(commands, common, drive_id)
    profile.add_parser(commands, _subcommand, common)
    for module in (doctor_command, send_command):
        module.add_parser(commands, common)
    return parser


def dispatch(args: argparse.Namespace) -> int:
    if hasattr(args, "run"):
        return args.run(args)
    if args.command in DRIVE_COMMANDS:
        return run_drive_command(args)
    runners = {"adapters": run_adapters, "scan": run_scan, "diag": run_diag,
               "set-can": run_set_can, "monitor": run_monitor, "record": run_record,
               "view": run_view,
               "plot": run_plot, "flash": run_flash, "apply": run_apply}
    return runners[args.command](args)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    args.stops = StopSignals().install()
    # Results only on standard output: the library's lines go to standard error.
    tessel.library_output_to_stderr(True)
    try:
        status = dispatch(args)
        sys.stdout.flush()  # here, so that a closed pipe is seen below
        return status
    except tessel.AdapterBusy as error:
        message(str(error))
        return EXIT_NO_ADAPTER
    except tessel.AdapterNotFound as error:
        # Why the node found could not be opened (the flasher always shows it).
        reason = getattr(error, "reason", "")
        if args.verbose and reason and reason != str(error):
            print(f"[USB] {reason}", file=sys.stderr, flush=True)
        message(f"no adapter: {error}")
        return EXIT_NO_ADAPTER
    except failures.ToolFailure as error:
        for line in str(error).splitlines():
            message(line)
        return error.exit_status
    except failures.COMMAND_FAILURES as error:
        # A failure no step above words in its own way: the library's account.
        message(str(error))
        return EXIT_DRIVE_FAILED
    except KeyboardInterrupt as stop:
        message(str(stop) if isinstance(stop, failures.Interrupted) else "interrupted")
        return failures.EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`tessel monitor 10 | head`): not an error of the
        # tool; nothing more is written to the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
