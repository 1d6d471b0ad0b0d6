"""The file a `tessel record` run writes, made to outlive the process.

Rows go to the file as they are taken, without a buffer in between: each
batch in one write of whole rows, so that a run killed outright leaves every
row written before. The file is synced to the disk at least once a second and
at the end. A write that fails (a full disk) ends the recording: the file is
cut back to its last whole row, and RecordingFailed says so in one line.
"""

from __future__ import annotations

import csv
import io
import json
import os
import stat
import time
from types import TracebackType
from typing import Callable, Optional, Sequence

from tessel.documents import number
from tessel.failures import RecordingFailed
from tessel.readings import status_word_text

# How often, at most, written rows wait for the disk.
SYNC_PERIOD_S = 1.0

CSV_HEADER = ("time_s", "drive_id", "position", "velocity", "torque", "status_word",
              "position_target", "velocity_target", "torque_target")

# A row of tessel.UpdateReplyRecorder.take(), the columns of CSV_HEADER.
ReplyRow = tuple[float, int, float, float, float, int, float, float, float]


def rows_text(rows: Sequence[ReplyRow]) -> str:
    """The rows as CSV lines, each ended by a newline."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    for seconds, drive_id, position, velocity, torque, status, *targets in rows:
        writer.writerow((f"{seconds:.4f}", drive_id, f"{position:.6g}", f"{velocity:.6g}",
                         f"{torque:.6g}", status_word_text(status),
                         *(f"{value:.6g}" for value in targets)))
    return text.getvalue()


def ndjson_rows_text(rows: Sequence[ReplyRow]) -> str:
    """Recorded rows as JSON lines, with the keys of the CSV header."""
    lines = []
    for seconds, drive_id, position, velocity, torque, status, *targets in rows:
        row = dict(zip(CSV_HEADER, (round(seconds, 4), drive_id, number(position),
                                    number(velocity), number(torque), status,
                                    *(number(value) for value in targets))))
        lines.append(json.dumps(row, allow_nan=False) + "\n")
    return "".join(lines)


class RecordingFile:
    """Whole rows of a recording, written at once to the descriptor `fd`
    (closed at the end unless it is standard output's)."""

    def __init__(self, fd: int, name: str) -> None:
        self.fd = fd
        self.name = name
        self.regular = stat.S_ISREG(os.fstat(fd).st_mode)
        # Where the file's last whole row ends (regular files only).
        self.whole_end = os.lseek(fd, 0, os.SEEK_CUR) if self.regular else 0
        self.failed = False
        self.unsynced = False
        self.synced_at = time.monotonic()
        # How rows become text: CSV lines unless the run chose another format.
        self.format_rows: Callable[[Sequence[ReplyRow]], str] = rows_text

    def __enter__(self) -> RecordingFile:
        return self

    def __exit__(self, kind: Optional[type], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        try:
            if not self.failed:
                self.sync()
        finally:
            if self.fd != 1:
                os.close(self.fd)

    def write_header(self) -> None:
        self.write_text(",".join(CSV_HEADER) + "\n")

    def write_rows(self, rows: Sequence[ReplyRow]) -> None:
        if rows:
            self.write_text(self.format_rows(rows))
        if self.unsynced and time.monotonic() - self.synced_at >= SYNC_PERIOD_S:
            self.sync()

    def write_text(self, text: str) -> None:
        """Writes whole rows; after a failure, nothing more."""
        if self.failed:
            return
        data = text.encode("ascii")
        written = 0
        try:
            while written < len(data):
                written += os.write(self.fd, data[written:])
        except BrokenPipeError:
            # The reader of standard output went away: not a failure of the disk.
            self.failed = True
            raise
        except OSError as error:
            self.failed = True
            raise RecordingFailed(self._failure(error, data[:written])) from None
        self.whole_end += written
        self.unsynced = True

    def sync(self) -> None:
        if not self.regular or not self.unsynced:
            return
        try:
            os.fsync(self.fd)
        except OSError as error:
            self.failed = True
            raise RecordingFailed(self._failure(error, b"")) from None
        self.unsynced = False
        self.synced_at = time.monotonic()

    def _failure(self, error: OSError, written: bytes) -> str:
        """Cuts a regular file back to its last whole row; the message."""
        kept = ""
        if self.regular:
            self.whole_end += written.rfind(b"\n") + 1
            try:
                os.ftruncate(self.fd, self.whole_end)
                os.fsync(self.fd)
                kept = "; the file ends with the last whole row written"
            except OSError:
                kept = "; its last row may be cut short"
        return f"cannot write {self.name}: {error.strerror}{kept}"
