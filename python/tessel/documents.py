"""The JSON documents the tool prints for scripts (`--json`, `record --format
ndjson`): one document a line, numbers as numbers (a status word too), null
for what is unknown. The keys are listed in docs/python.md.
"""

from __future__ import annotations

import copy
import json
import math
import sys
from typing import Optional, Sequence

import tessel
from tessel.freshness import Freshness


def number(value: float) -> Optional[float]:
    """A float as JSON can carry it: NaN and the infinities have no JSON
    number, so they become null."""
    return value if math.isfinite(value) else None


def emit(document: dict) -> None:
    """One document on one line of standard output, at once."""
    sys.stdout.write(json.dumps(document, allow_nan=False) + "\n")
    sys.stdout.flush()


def scan_document(ids: Sequence[int], garbled: bool) -> dict:
    return {"drives": list(ids), "garbled": garbled}


def diag_document(drive_id: int, text: Optional[str]) -> dict:
    return {"id": drive_id, "diagnostic": text or None}


def monitor_document(drives: Sequence[tessel.Dx45], seconds: float,
                     freshness: Freshness, now: float) -> dict:
    """One refresh of `monitor`: each drive's values, whether they are fresh
    and how old its newest record is."""
    rows = []
    for drive in drives:
        snapshot = copy.copy(drive)  # the values of one record, not of two
        rows.append({
            "id": snapshot.id,
            "position": number(snapshot.position),
            "velocity": number(snapshot.velocity),
            "torque": number(snapshot.torque),
            "status_word": snapshot.status_word,
            "fresh": not freshness.is_stale(drive, now),
            "age_s": round(freshness.age(drive, now), 4),
            "records": drive.records_taken,
        })
    return {"time_s": round(seconds, 4), "drives": rows}
