"""`tessel doctor [--device PATH] [--json]`: checks this machine for what
makes an adapter fail later (see tessel.doctor), a line per check; exit 1
when any check fails."""

from __future__ import annotations

import argparse
import os
from pathlib import Path

from tessel import doctor

HELP = ("check this machine for the adapter: adapters present, access to their nodes, the udev "
        "rule, a program holding them, ModemManager, setserial, real-time priority, USB "
        "autosuspend and the Python module; a line per check with its fix; exit 1 when any fails")
EXAMPLE = "tessel doctor"
EXIT_STATUS_TEXT = "exit status: 0 every check passed (or could not tell), 1 a check failed"


def add_parser(subparsers: argparse._SubParsersAction,
               common: list[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "doctor", parents=common, help=HELP, description=HELP[0].upper() + HELP[1:] + ".",
        epilog=f"example: {EXAMPLE}\n{EXIT_STATUS_TEXT}",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document: ok, and each check's name, status (ok, "
                             "fail or unknown), detail and fix")
    # Tests hand it a prepared tree (DIR/dev, DIR/sys and DIR for /etc, /usr/lib, /run, /proc).
    parser.add_argument("--tree", metavar="DIR", help=argparse.SUPPRESS)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    roots = doctor.Roots()
    if args.tree:
        tree = Path(args.tree)
        roots = doctor.Roots(dev=str(tree / "dev"), sys=str(tree / "sys"), root=str(tree))
    device = args.device or os.environ.get("TESSEL_DEVICE") or None
    checks = doctor.run_checks(roots, device)
    if args.json:
        from tessel import documents
        documents.emit({"ok": not doctor.failed(checks),
                        "checks": [check.document() for check in checks]})
    else:
        for check in checks:
            print(check.line(), flush=True)
    return 1 if doctor.failed(checks) else 0
