"""`tessel plot`: a recording drawn, one panel per quantity and one line per drive."""

from __future__ import annotations

import argparse
import types
from pathlib import Path
from typing import Sequence

from tessel import recording
from tessel.commands.common import message, subcommand
from tessel.failures import EXIT_OK, UsageError


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parser = subcommand(subparsers, "plot",
                        "plot a recording: one panel per quantity, one line per drive, targets "
                        "dashed", "tessel plot run.csv --out run.png", [],
                        "exit status: 0 done, 2 wrong usage (a recording it cannot read, a "
                        "picture it cannot write, matplotlib not installed)")
    parser.add_argument("csv", metavar="FILE.csv", help="a recording made by `tessel record`")
    parser.add_argument("--out", required=True, metavar="FILE.png",
                        help="the picture to write; its extension chooses the format (.png, "
                             ".svg, .pdf, ...)")
    parser.set_defaults(run=run)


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


def run(args: argparse.Namespace) -> int:
    plot = _plot_module()
    out = Path(args.out)
    formats = plot.image_formats()
    if out.suffix.lstrip(".").lower() not in formats:
        raise UsageError(f"cannot write {args.out}: its extension is no image format "
                         f"({', '.join('.' + name for name in sorted(formats))})")
    if not out.parent.is_dir():
        raise UsageError(f"cannot write {args.out}: there is no folder {out.parent}")
    try:
        drives = recording.read_recording(Path(args.csv))
    except OSError as error:
        raise UsageError(f"cannot read {args.csv}: {error.strerror}") from None
    except ValueError as error:
        raise UsageError(f"cannot read {args.csv}: {error}") from None
    try:
        plot.plot_recording(drives, out)
    except OSError as error:
        raise UsageError(f"cannot write {args.out}: {error.strerror}") from None
    rows = sum(len(drive_rows) for drive_rows in drives.values())
    left_out = " (not its last line, which was cut short)" if recording.ends_cut_short(
        Path(args.csv)) else ""
    message(f"plotted {rows} rows of drives {', '.join(map(str, drives))} to "
            f"{args.out}{left_out}")
    return EXIT_OK
