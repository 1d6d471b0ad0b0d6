"""`tessel flash`: a firmware image file written into drives; the forms and
their options are tessel.flash's."""

from __future__ import annotations

import argparse
from typing import Sequence

import tessel
from tessel import buses, flash, flash_buses, robot
from tessel.commands.common import message
from tessel.library_lines import announcement_hidden


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    flash.add_parser(subparsers, list(common), robot.drive_address)
    subparsers.choices["flash"].set_defaults(run=run, several_adapters=True)


def run(args: argparse.Namespace) -> int:
    if args.all and args.id is None:
        on = buses.buses_of(args)
        if len(on) > 1 or on[0].listed:
            return flash_buses.run(args, on, message, args.stops)
        args.device, args.baud = on[0].device, on[0].baud

    def opened(baud: str) -> tessel.Tessel:
        with announcement_hidden(args.verbose):
            return tessel.Tessel(baud, args.verbose, device=args.device)

    return flash.run(args, opened, message, args.stops)
