"""What every subcommand shares: the tool's messages, the adapter opened
from the adapter options, and the subparser with its help, example and exit
statuses."""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

import tessel
from tessel.failures import NOT_ANSWERING_AT_START, AdapterFault, adapter_gone
from tessel.library_lines import announcement_hidden

EXIT_STATUS_TEXT = ("exit status: 0 done, 1 a drive refused or did not answer (or went stale; "
                    "adapters: none found), 2 wrong usage, 3 no adapter (or the adapter failed, "
                    "is gone or is in use by another program)")


def message(text: str) -> None:
    try:
        print(f"tessel: {text}", file=sys.stderr, flush=True)
    except OSError:
        pass  # a terminal hung up takes its messages with it; the run still ends cleanly


def open_adapter(args: argparse.Namespace) -> tessel.Tessel:
    # --device unset: None, and the library reads TESSEL_DEVICE itself.
    with announcement_hidden(args.verbose):
        adapter = tessel.Tessel(args.baud, args.verbose, device=args.device)
    if not adapter.answered_at_start:
        gone = adapter.adapter_unavailable
        adapter.close()
        if gone:
            raise adapter_gone("its reset or data-rate request failed")
        raise AdapterFault(NOT_ANSWERING_AT_START)
    return adapter


def subcommand(subparsers: argparse._SubParsersAction, name: str, text: str, example: str,
               parents: Sequence[argparse.ArgumentParser],
               exit_text: Optional[str] = None) -> argparse.ArgumentParser:
    """The subparser of `name`: `text` says what it does (its help and, as a
    sentence, its description), the epilog its example and exit statuses
    (EXIT_STATUS_TEXT unless it has fewer outcomes)."""
    return subparsers.add_parser(name, parents=parents, help=text,
                                 description=text[0].upper() + text[1:] + ".",
                                 epilog=f"example: {example}\n{exit_text or EXIT_STATUS_TEXT}",
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
