"""The `tessel` drive tool: scan the bus, configure one drive, watch or record
drives under the update loop, plot a recording, flash and apply profiles.

This module only assembles the subcommands (a module each, in
tessel.commands) into one parser, runs the one asked for, and maps how it
ended to the tool's exit status (failures.py lists them). Standard output
carries only results (ids, tables, a drive's text), so the tool pipes into
other programs; the library's own lines and the tool's messages go to
standard error.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Optional, Sequence

import tessel
from tessel import buses, failures
from tessel.commands import (adapters, apply, diag, doctor, drive, flash, monitor, plot, record,
                             scan, send, set_can, view)
from tessel.commands.common import EXIT_STATUS_TEXT, message
from tessel.commands.options import adapter_options
from tessel.stopping import StopSignals

# The subcommands, in the order --help lists them.
COMMANDS = (adapters, scan, drive, diag, set_can, monitor, record, view, plot, flash, apply, doctor,
            send)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessel", parents=[adapter_options(with_defaults=True)],
        description="Scan, configure, watch, record and plot Dx45 drives through a Tessel "
                    "adapter. Adapter options (--baud, -v, --device) go before or after the "
                    "subcommand. The adapter: --device PATH, else the node TESSEL_DEVICE names, "
                    "else the first found; one program at a time can use an adapter.",
        epilog=f"example: tessel scan\n{EXIT_STATUS_TEXT}\n"
               "`tessel COMMAND --help` describes each subcommand; see also tessel(1).",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version=f"tessel {tessel.__version__}")
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    common = [adapter_options(with_defaults=False)]
    for command in COMMANDS:
        command.add_parser(subparsers, common)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    args.stops = StopSignals().install()
    # Results only on standard output: the library's lines go to standard error.
    tessel.library_output_to_stderr(True)
    try:
        buses.settle_adapters(args)
        status: int = args.run(args)
        sys.stdout.flush()  # here, so that a closed pipe is seen below
        return status
    except tessel.AdapterBusy as error:
        message(str(error))
        return failures.EXIT_NO_ADAPTER
    except tessel.AdapterNotFound as error:
        # Why the node found could not be opened (the flasher always shows it).
        reason = getattr(error, "reason", "")
        if args.verbose and reason and reason != str(error):
            print(f"[USB] {reason}", file=sys.stderr, flush=True)
        message(f"no adapter: {error}")
        return failures.EXIT_NO_ADAPTER
    except failures.ToolFailure as error:
        for line in str(error).splitlines():
            message(line)
        return error.exit_status
    except failures.COMMAND_FAILURES as error:
        # A failure no step above words in its own way: the library's account.
        message(str(error))
        return failures.EXIT_DRIVE_FAILED
    except KeyboardInterrupt as stop:
        message(str(stop) if isinstance(stop, failures.Interrupted) else "interrupted")
        return failures.EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`tessel monitor 10 | head`): not an error of the
        # tool; nothing more is written to the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return failures.EXIT_OK
