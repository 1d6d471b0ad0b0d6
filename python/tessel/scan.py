"""`tessel scan --detail`: each drive the scan hears, and whether it answers in
its application (its diagnostic text) or answers the scan but no drive
command, as a drive left in its bootloader by a broken update does.

A drive waits in its bootloader at 1 Mbit/s whatever rate its application
uses, so on a bus at another rate the scan is made at 1 Mbit/s too, and the
drives heard only there are listed as waiting in their bootloader.
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

import tessel
from tessel import documents
from tessel.failures import COMMAND_FAILURES, AdapterFault, adapter_gone

BOOTLOADER_RATE = "1M"

APPLICATION = "application"
NO_COMMANDS = "no-commands"
BOOTLOADER = "bootloader"


@dataclass
class Drive:
    """One drive the scan heard: its id, the rate it was heard at, and its
    diagnostic text (None: it answered no drive command)."""

    id: int
    rate: str
    diagnostic: Optional[str]

    def state(self, bus_rate: str) -> str:
        if self.diagnostic is not None:
            return APPLICATION
        # Heard only at the bootloader's rate, and deaf to drive commands there.
        return BOOTLOADER if self.rate != bus_rate else NO_COMMANDS

    def answers(self, bus_rate: str) -> bool:
        """Whether the drive can be worked with on this bus: its application
        answers, at the bus's rate."""
        return self.diagnostic is not None and self.rate == bus_rate


@dataclass
class Survey:
    bus_rate: str
    drives: list[Drive]
    garbled: bool  # an id above the highest: two drives answering as one


def heard_ids(adapter: tessel.Tessel) -> list[int]:
    """Every id the bus scan heard, garbled ones (above 2047) included;
    AdapterFault when the adapter gave no scan reply."""
    try:
        return adapter.scan()
    except COMMAND_FAILURES as failure:
        if adapter.adapter_unavailable:
            raise adapter_gone("the bus scan failed") from failure
        raise AdapterFault("the adapter did not answer the bus scan") from failure


def _scan(adapter: tessel.Tessel, max_drive_id: int) -> tuple[list[int], bool]:
    heard = heard_ids(adapter)
    good = [found for found in heard if found <= max_drive_id]
    return good, len(good) < len(heard)


def diagnostic(adapter: tessel.Tessel, drive_id: int) -> Optional[str]:
    """The drive's diagnostic text; None when it answered nothing. Like
    `tessel diag`, a reply counts whatever its status byte says."""
    try:
        return adapter.diagnostic_text(drive_id) or None
    except COMMAND_FAILURES:
        return None


def set_rate(adapter: tessel.Tessel, rate: str) -> None:
    """Sets the adapter's CAN data rate; AdapterFault when it does not take it."""
    try:
        adapter.set_bus_rate(rate)
    except COMMAND_FAILURES as failure:
        raise AdapterFault(f"the adapter did not take the data rate {rate}") from failure


def survey(adapter: tessel.Tessel, bus_rate: str, max_drive_id: int) -> Survey:
    """Scans at the bus's rate and asks each drive for its diagnostic text;
    on a bus at another rate than the bootloader's, scans there too and
    leaves the adapter at the bus's rate again."""
    ids, garbled = _scan(adapter, max_drive_id)
    drives = [Drive(found, bus_rate, diagnostic(adapter, found)) for found in ids]
    if bus_rate != BOOTLOADER_RATE:
        slow, slow_garbled = _scan_at_bootloader_rate(adapter, bus_rate, ids, max_drive_id)
        drives += slow
        garbled = garbled or slow_garbled
    return Survey(bus_rate, drives, garbled)


def heard_only_at_bootloader_rate(adapter: tessel.Tessel, bus_rate: str, heard: Sequence[int],
                                  max_drive_id: int) -> list[Drive]:
    """The drives a scan at the bootloader's rate hears besides `heard`, each
    with its diagnostic text there (None: deaf to drive commands, as a
    bootloader is); leaves the adapter at the bus's rate."""
    return _scan_at_bootloader_rate(adapter, bus_rate, heard, max_drive_id)[0]


def _scan_at_bootloader_rate(adapter: tessel.Tessel, bus_rate: str, heard: Sequence[int],
                             max_drive_id: int) -> tuple[list[Drive], bool]:
    set_rate(adapter, BOOTLOADER_RATE)
    slow_ids, garbled = _scan(adapter, max_drive_id)
    drives = [Drive(found, BOOTLOADER_RATE, diagnostic(adapter, found))
              for found in slow_ids if found not in heard]
    set_rate(adapter, bus_rate)
    return drives, garbled


def recovery_command(drive_id: int, device: Optional[str]) -> str:
    """The command that writes an image into a drive waiting in its bootloader."""
    where = f" --device {device}" if device else ""
    return f"tessel flash {drive_id} --wait --image FILE{where}"


def detail_line(drive: Drive, bus_rate: str, device: Optional[str]) -> str:
    state = drive.state(bus_rate)
    if state == APPLICATION and drive.rate == bus_rate:
        return f"{drive.id} application: {drive.diagnostic}"
    if state == APPLICATION:
        return (f"{drive.id} application at {drive.rate}, not at the bus's {bus_rate}: "
                f"{drive.diagnostic}")
    if state == BOOTLOADER:
        return (f"{drive.id} bootloader: answers a scan at {BOOTLOADER_RATE} only; "
                f"recover it with `{recovery_command(drive.id, device)}`")
    return (f"{drive.id} no answer to drive commands (in its bootloader?); "
            f"recover it with `{recovery_command(drive.id, device)}`")


def run_detail(args: argparse.Namespace,
               open_adapter: Callable[[argparse.Namespace], tessel.Tessel],
               message: Callable[[str], None], max_drive_id: int) -> bool:
    """Prints a line per drive; True when every drive heard answers in its
    application at the bus's rate."""
    with open_adapter(args) as adapter:
        found = survey(adapter, args.baud, max_drive_id)
        if adapter.adapter_unavailable:
            raise adapter_gone("asking the drives for their diagnostic text failed")
    if args.json:
        documents.emit(detail_document(found, args.device))
    else:
        for drive in found.drives:
            print(detail_line(drive, found.bus_rate, args.device))
    return all_answer(found, message)


def detail_document(found: Survey, device: Optional[str]) -> dict:
    """The detailed scan as one JSON document."""
    return {
        "bus_rate": found.bus_rate,
        "garbled": found.garbled,
        "drives": [{
            "id": drive.id,
            "state": drive.state(found.bus_rate),
            "rate": drive.rate,
            "answers": drive.answers(found.bus_rate),
            "diagnostic": drive.diagnostic,
            "recover": (None if drive.diagnostic is not None
                        else recovery_command(drive.id, device)),
        } for drive in found.drives],
    }


def all_answer(found: Survey, message: Callable[[str], None]) -> bool:
    """Whether the scan found drives that all answer; else says what is wrong."""
    if found.garbled:
        message("some answer was garbled (an id above 2047): two drives may share an id")
        return False
    if not found.drives:
        message("no drive answered the scan")
        return False
    silent = [drive.id for drive in found.drives if not drive.answers(found.bus_rate)]
    if silent:
        message(f"{len(silent)} of {len(found.drives)} drives do not answer drive commands at "
                f"{found.bus_rate}: {', '.join(map(str, silent))}")
        return False
    return True
