"""A drive's newest values as the tool shows them: one record's values and
its age, read together, and the status table of `monitor`."""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from typing import Sequence

import tessel
from tessel.freshness import Freshness


def status_word_text(word: int) -> str:
    """A status word as written everywhere: hexadecimal, four digits (0x0101)."""
    return f"{word:#06x}"


@dataclass(frozen=True)
class DriveReading:
    """A drive's newest values, all of one record, and how old that record is."""

    drive_id: int
    position: float
    velocity: float
    torque: float
    status_word: int
    age_s: float
    stale: bool


def read_drives(drives: Sequence[tessel.Dx45], freshness: Freshness) -> list[DriveReading]:
    now = time.monotonic()
    readings = []
    for drive in drives:
        snapshot = copy.copy(drive)  # the values of one record, not of two
        readings.append(DriveReading(snapshot.id, snapshot.position,
                                     snapshot.velocity, snapshot.torque,
                                     snapshot.status_word, freshness.age(snapshot, now),
                                     freshness.is_stale(snapshot, now)))
    return readings


def status_table(drives: Sequence[tessel.Dx45], seconds: float, header: bool,
                 freshness: Freshness) -> list[str]:
    """One line per drive: time, id, position, velocity, torque, status word,
    and "stale" when the drive's newest record is older than a few cycles."""
    lines = []
    if header:
        lines.append(f"{'time_s':>8} {'id':>5} {'position':>12} {'velocity':>12} {'torque':>12} "
                     f"{'status':>7}")
    for reading in read_drives(drives, freshness):
        mark = " stale" if reading.stale else ""
        lines.append(f"{seconds:8.2f} {reading.drive_id:5d} {reading.position:12.4f} "
                     f"{reading.velocity:12.4f} {reading.torque:12.4f} "
                     f"{status_word_text(reading.status_word):>7}{mark}")
    return lines
