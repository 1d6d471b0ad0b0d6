"""A drive's newest values as the tool shows them: one record's values and
its age, read together, as the status table of `monitor` and as JSON."""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from typing import Any, Optional, Sequence

import tessel
from tessel.documents import number
from tessel.freshness import Freshness


def status_word_text(word: int) -> str:
    """A status word as written everywhere: hexadecimal, four digits (0x0101)."""
    return f"{word:#06x}"


@dataclass(frozen=True)
class DriveReading:
    """A drive's newest values, all of one record, how old that record is and
    how many records the drive took."""

    drive_id: int
    position: float
    velocity: float
    torque: float
    status_word: int
    age_s: float
    stale: bool
    records: int


def read_drives(drives: Sequence[tessel.Dx45], freshness: Freshness,
                now: Optional[float] = None) -> list[DriveReading]:
    """Each drive's reading as of `now` (the monotonic clock; default: now)."""
    now = time.monotonic() if now is None else now
    readings = []
    for drive in drives:
        snapshot = copy.copy(drive)  # the values of one record, not of two
        readings.append(DriveReading(snapshot.id, snapshot.position,
                                     snapshot.velocity, snapshot.torque,
                                     snapshot.status_word, freshness.age(snapshot, now),
                                     freshness.is_stale(snapshot, now), snapshot.records_taken))
    return readings


def reading_document(reading: DriveReading) -> dict[str, Any]:
    """A drive's reading as JSON, for `monitor --json` and the view's page alike:
    numbers as numbers (a status word too; null for what JSON has no number
    for), whether it is fresh, and its age to a tenth of a millisecond."""
    return {
        "id": reading.drive_id,
        "position": number(reading.position),
        "velocity": number(reading.velocity),
        "torque": number(reading.torque),
        "status_word": reading.status_word,
        "fresh": not reading.stale,
        "age_s": round(reading.age_s, 4),
        "records": reading.records,
    }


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
