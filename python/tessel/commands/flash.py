"""`tessel flash`: a firmware image file written into drives; the forms and
their options are tessel.flash's."""

from __future__ import annotations

import argparse
from typing import Sequence

import tessel
from tessel import arguments, flash
from tessel.commands.common import message


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    flash.add_parser(subparsers, list(common), arguments.drive_id)
    subparsers.choices["flash"].set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    return flash.run(args, lambda baud: tessel.Tessel(baud, args.verbose, device=args.device),
                     message, args.stops)
