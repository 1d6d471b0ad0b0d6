"""`tessel send ID BYTES [--timeout MS] [--json]`: one pass-through frame to
a drive, its answer in hex on standard output; exit 1 when no answer came.

The payload goes to the drive as it is: this command checks the id, the
payload's length and the time-out, never what the bytes make the drive do.
"""

from __future__ import annotations

import argparse
import re
import sys
from typing import Optional

import tessel
from tessel import arguments, documents
from tessel.failures import AdapterFault
from tessel.library_lines import announcement_hidden

HELP = ("send one pass-through frame of up to 64 payload bytes (hex) to the drive and print its "
        "answer in hex; the bytes go to the drive unchecked, past every guard of the other "
        "commands")
EXAMPLE = "tessel send 10 69"
EXIT_STATUS_TEXT = ("exit status: 0 the drive answered, 1 no answer came, 2 wrong usage, 3 no "
                    "adapter (or the adapter failed, is gone or is in use by another program)")
MAX_PAYLOAD = 64
# The adapter waits MS - 3 for the drive, in one byte: above 258 it would wrap
# to a wait shorter than the host's.
MIN_TIMEOUT_MS = 3
MAX_TIMEOUT_MS = 258
DEFAULT_TIMEOUT_MS = 100
SEPARATORS = re.compile(r"[\s:.,-]")


def timeout_ms(text: str) -> int:
    value = arguments.number(text, int, "a number of milliseconds")
    if not MIN_TIMEOUT_MS <= value <= MAX_TIMEOUT_MS:
        raise argparse.ArgumentTypeError(
            f"time-out {value} ms is outside {MIN_TIMEOUT_MS}..{MAX_TIMEOUT_MS} (the adapter "
            "waits MS - 3 for the drive, counted in one byte)")
    return value


def payload(words: list[str]) -> bytes:
    """The hex digits of every word, pairs of them or separated by spaces,
    ':', '.', ',' or '-': "13 00", "1300" and "13:00" are the same two bytes."""
    pairs = []
    for word in words:
        pieces = [piece for piece in SEPARATORS.split(word) if piece]
        for piece in pieces:
            if piece.lower().startswith("0x"):
                piece = piece[2:]
            if not re.fullmatch(r"[0-9a-fA-F]*", piece) or len(piece) % 2:
                raise argparse.ArgumentTypeError(
                    f"'{word}' is not hex bytes (two digits a byte, e.g. 13 00 or 1300)")
            pairs += [piece[i:i + 2] for i in range(0, len(piece), 2)]
    if len(pairs) > MAX_PAYLOAD:
        raise argparse.ArgumentTypeError(
            f"{len(pairs)} bytes: a pass-through frame carries at most {MAX_PAYLOAD}")
    return bytes(int(pair, 16) for pair in pairs)


class PayloadAction(argparse.Action):
    """Reads the BYTES words as one payload, so that its length is checked whole."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: Optional[str] = None) -> None:
        try:
            setattr(namespace, self.dest, payload(list(values)))  # type: ignore[call-overload]
        except argparse.ArgumentTypeError as error:
            raise argparse.ArgumentError(self, str(error)) from None


def hex_text(data: bytes) -> str:
    return " ".join(f"{byte:02x}" for byte in data)


def add_parser(subparsers: argparse._SubParsersAction,
               common: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "send", parents=common, help=HELP, description=HELP[0].upper() + HELP[1:] + ".",
        epilog=f"example: {EXAMPLE}\n{EXIT_STATUS_TEXT}",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("id", type=arguments.drive_id, metavar="ID",
                        help=f"the drive's CAN id (0..{tessel.MAX_DRIVE_ID}; 0x prefix for "
                             "hexadecimal)")
    parser.add_argument("bytes", nargs="+", metavar="BYTES", action=PayloadAction,
                        help=f"the payload in hex, 0 to {MAX_PAYLOAD} bytes: 69, 13 00, 1300 or "
                             "13:00 ('' for none)")
    parser.add_argument("--timeout", type=timeout_ms, default=DEFAULT_TIMEOUT_MS, metavar="MS",
                        help=f"how long to wait for the answer, {MIN_TIMEOUT_MS}..{MAX_TIMEOUT_MS} "
                             f"ms (default {DEFAULT_TIMEOUT_MS})")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document: id, sent, answer (hex, null when none "
                             "came) and why not")
    parser.set_defaults(run=run)


def _message(text: str) -> None:
    print(f"tessel: {text}", file=sys.stderr, flush=True)


def run(args: argparse.Namespace) -> int:
    sent: bytes = args.bytes
    answer: Optional[bytes] = None
    problem: Optional[str] = None
    with announcement_hidden(args.verbose):
        adapter = tessel.Tessel(args.baud, args.verbose, device=args.device)
    with adapter:
        if not adapter.answered_at_start:
            raise AdapterFault("the adapter did not answer its reset or data-rate request")
        try:
            answer = adapter.pass_through(args.id, sent, args.timeout)
        except tessel.AdapterGone:
            raise AdapterFault(
                "the adapter is gone: writing to it failed (unplugged?)") from None
        except tessel.NoReply:
            problem = f"the adapter did not reply within {args.timeout} ms"
        except tessel.Refused:
            problem = (f"drive {args.id} did not answer within {args.timeout} ms (the adapter "
                       "says so)")
        except tessel.UnexpectedReply as error:
            problem = f"the adapter's reply was not a pass-through reply ({error})"
    if args.json:
        documents.emit({"id": args.id, "sent": sent.hex(), "answer": None if answer is None
                        else answer.hex(), "problem": problem})
    elif answer is not None:
        print(hex_text(answer), flush=True)
    if problem is not None:
        _message(f"drive {args.id}: no answer: {problem}")
        return 1
    return 0

