#!/usr/bin/env python3
"""Checks that the man pages tell what the programs' --help tells.

Usage: check_man_pages.py TESSEL_SIM ORV_CAN_FLASHER MAN_DIR [PYTHON_PACKAGE_DIR]

`tessel-sim --help` must end with status 0 and print the usage text on
standard output only; its man page must name every option, node kind, drive
option and fault action that the text names. The flasher's man page must name
every option of its --help (which ends with status 255 by design). Given the
folder the Python package was built in, the tessel(1) page must name every
subcommand and option of `tessel --help`.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

# Macros whose arguments alternate between two fonts and are set without
# spaces between them (.BI late= MS -> "late=MS").
ALTERNATING = {".BI", ".BR", ".IB", ".IR", ".RB", ".RI"}


def roff_arguments(text: str) -> list[str]:
    """The arguments of a macro line, double quotes grouping words."""
    return [quoted or plain for quoted, plain in re.findall(r'"([^"]*)"|(\S+)', text)]


def man_text(page: Path) -> str:
    """The page's words as a reader sees them, without a roff formatter."""
    words = []
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.startswith('.\\"'):
            continue
        macro, _, rest = line.partition(" ")
        if macro in ALTERNATING:
            line = "".join(roff_arguments(rest))
        elif macro in {".B", ".I", ".SY", ".SH", ".SS"}:
            line = " ".join(roff_arguments(rest))
        elif line.startswith("."):
            continue
        words.append(line)
    text = " ".join(words)
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\&", "").replace("\\(em", "-")


def names(text: str) -> set[str]:
    """Words that name something: options, and values up to their '='."""
    return set(re.findall(r"--[a-z][a-z-]*|[a-z][a-z0-9-]*=?", text))


def between(text: str, start: str, end: str) -> str:
    """The text after the first START up to the next END."""
    head = text.index(start) + len(start)
    return text[head : text.index(end, head)]


def sim_help_names(usage: str) -> set[str]:
    """What tessel-sim --help names: options, node kinds, faults, drive options."""
    found = set(re.findall(r"--[a-z][a-z-]*", usage))
    found |= names(between(usage, "is KIND:", "(repeatable"))
    actions = between(usage, "ACTION is", "(repeatable")
    actions = re.sub(r"\([^)]*\)", "", actions)  # the explanation of usb=
    found |= {re.match(r"[a-z][a-z0-9-]*=?", item.strip()).group(0) for item in actions.split(",")}
    # Drive options: the first word of each line of the --drive list that
    # starts in the description column, and every NAME= on those lines.
    drive_list = between(usage, "OPT is one of:\n", "The exit status")
    for line in drive_list.splitlines():
        match = re.match(r" {22}([a-z][a-z-]*=?)", line)
        if match:
            found.add(match.group(1))
            found |= set(re.findall(r"\b([a-z][a-z-]*=)", line))
    return found


def missing_from(page: Path, wanted: set[str]) -> list[str]:
    text = man_text(page)
    absent = []
    for name in sorted(wanted):
        tail = "" if name.endswith("=") else r"(?![\w-])"
        if not re.search(r"(?<![\w-])" + re.escape(name) + tail, text):
            absent.append(name)
    return absent


def main() -> int:
    tessel_sim, flasher, man_dir = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    failures = []

    done = subprocess.run([tessel_sim, "--help"], capture_output=True, text=True, check=False)
    if done.returncode != 0 or not done.stdout.startswith("usage: tessel-sim") or done.stderr:
        failures.append(f"tessel-sim --help: status {done.returncode}, stdout {done.stdout[:40]!r}, "
                        f"stderr {done.stderr[:80]!r}")
    else:
        wanted = sim_help_names(done.stdout)
        absent = missing_from(man_dir / "tessel-sim.1", wanted)
        if absent:
            failures.append(f"tessel-sim.1 lacks what --help lists: {', '.join(absent)}")
        print(f"tessel-sim.1 names all {len(wanted)} options, node kinds, drive options and faults of --help")

    done = subprocess.run([flasher, "--help"], capture_output=True, text=True, check=False)
    options = set(re.findall(r"--[a-z][a-z-]*", done.stdout))
    if not options:
        failures.append(f"ORV_CAN_Flasher --help printed no options: {done.stdout!r}")
    absent = missing_from(man_dir / "ORV_CAN_Flasher.1", options)
    if absent:
        failures.append(f"ORV_CAN_Flasher.1 lacks what --help lists: {', '.join(absent)}")
    print(f"ORV_CAN_Flasher.1 names all {len(options)} options of --help")

    # A sanitizer build has no Python module and passes an empty folder.
    if len(sys.argv) > 4 and sys.argv[4]:
        environment = dict(os.environ, PYTHONPATH=sys.argv[4])
        done = subprocess.run([sys.executable, "-m", "tessel", "--help"], capture_output=True, text=True,
                              env=environment, check=False)
        wanted = set(re.findall(r"--[a-z][a-z-]*", done.stdout))
        wanted |= set(re.findall(r"^ {4}([a-z][a-z-]*)(?: |$)", done.stdout, flags=re.M))
        if done.returncode != 0 or len(wanted) < 2:
            failures.append(f"tessel --help: status {done.returncode}, {done.stdout[:80]!r} {done.stderr[-200:]!r}")
        absent = missing_from(man_dir / "tessel.1", wanted)
        if absent:
            failures.append(f"tessel.1 lacks what --help lists: {', '.join(absent)}")
        print(f"tessel.1 names all {len(wanted)} subcommands and options of --help")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
