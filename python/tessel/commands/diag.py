"""`tessel diag`: the drive's diagnostic text."""

from __future__ import annotations

import argparse
from typing import Optional, Sequence

from tessel import documents, robot
from tessel.commands.common import message, open_adapter, subcommand
from tessel.commands.options import ID_HELP, json_option
from tessel.failures import (COMMAND_FAILURES, EXIT_DRIVE_FAILED, EXIT_OK, FAILURE_WORDING,
                             adapter_gone)


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parser = subcommand(subparsers, "diag", "print the drive's diagnostic text",
                        "tessel diag 10", common)
    parser.add_argument("id", type=robot.drive_address, help=ID_HELP)
    json_option(parser, "print one JSON document: the id and the text (null when the drive did "
                        "not answer)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    with open_adapter(args) as adapter:
        try:
            text: Optional[str] = adapter.diagnostic_text(args.id)
        except COMMAND_FAILURES:
            if adapter.adapter_unavailable:
                raise adapter_gone(f"drive {args.id}: diagnostic failed") from None
            text = None
    if args.json:
        documents.emit(documents.diag_document(args.id, text))
    # Like the library, a reply counts whatever its status byte says; a drive
    # that answered nothing has no text to show.
    if not text:
        message(f"drive {args.id}: diagnostic failed: {FAILURE_WORDING}")
        return EXIT_DRIVE_FAILED
    if not args.json:
        print(text)
    return EXIT_OK
