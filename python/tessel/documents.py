"""The JSON documents the tool prints for scripts (`--json`, `record --format
ndjson`): one document a line, numbers as numbers (a status word too), null
for what is unknown. The keys are listed in docs/python.md.
"""

from __future__ import annotations

import json
import math
import sys
from typing import Optional, Sequence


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
