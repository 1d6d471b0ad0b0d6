"""`tessel adapters`: the adapters found, and who holds each, without opening any."""

from __future__ import annotations

import argparse
import json
from typing import Sequence

import tessel
from tessel.commands.common import message, subcommand
from tessel.failures import EXIT_DRIVE_FAILED, EXIT_OK

COLUMNS = ("node", "by-id link", "serial", "holder")


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parser = subcommand(subparsers, "adapters",
                        "list the adapters (node, by-id link, USB serial, free or in use by PID "
                        "(COMMAND)) without opening any; exit 1 when there is none",
                        "tessel adapters --json", [],
                        "exit status: 0 at least one adapter found, 1 none found")
    parser.add_argument("--json", action="store_true", help="print them as a JSON list")
    parser.set_defaults(run=run)


def fields(node: dict) -> tuple[str, str, str, str]:
    """One adapter node as `tessel adapters` shows it: node, by-id link, serial, holder."""
    if not node["in_use"]:
        holder = "free"
    elif node["command"]:
        holder = f"in use by {node['pid']} ({node['command']})"
    else:
        holder = f"in use by {node['pid']}"
    return node["node"], node["by_id"] or "-", node["serial"] or "-", holder


def table(nodes: Sequence[dict]) -> list[str]:
    """The column headers, then one line per node, the columns aligned."""
    rows = [COLUMNS, *(fields(node) for node in nodes)]
    widths = [max(len(row[column]) for row in rows) for column in range(len(COLUMNS) - 1)]
    return ["  ".join([*(text.ljust(width) for text, width in zip(row, widths)), row[-1]])
            for row in rows]


def run(args: argparse.Namespace) -> int:
    nodes = tessel.adapters()
    if args.json:
        print(json.dumps(nodes, indent=2))
    elif nodes:
        print("\n".join(table(nodes)))
    if not nodes:
        message("no adapter found (no /dev/ttyACM<n> with the adapter's USB id 0069:1000)")
        return EXIT_DRIVE_FAILED
    return EXIT_OK
