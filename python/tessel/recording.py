"""The recording's schema, once: its header, its rows as CSV and as NDJSON
(and as the JSON list the view's page takes), the file a `tessel record` run
writes, and the reader `tessel plot` uses.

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
from pathlib import Path
from types import TracebackType
from typing import Any, Callable, NamedTuple, Optional, Sequence, Union

from tessel import ReplyRow
from tessel.documents import number
from tessel.failures import RecordingFailed
from tessel.readings import status_word_text

# How often, at most, written rows wait for the disk.
SYNC_PERIOD_S = 1.0

# ReplyRow, a row of tessel.UpdateReplyRecorder.take(): one fresh record of
# one drive, the time the receiver read its reply, and the targets it had then.
# The columns of a recording: the row's fields, in their order.
CSV_HEADER: tuple[str, ...] = tuple(ReplyRow.FIELDS)
# A recording without the three target columns is read too.
MEASURED_ONLY_HEADER = CSV_HEADER[:6]


def rows_text(rows: Sequence[ReplyRow]) -> str:
    """The rows as CSV lines, each ended by a newline."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    for row in rows:
        writer.writerow((f"{row.time_s:.4f}", row.drive_id, f"{row.position:.6g}",
                         f"{row.velocity:.6g}", f"{row.torque:.6g}",
                         status_word_text(row.status_word), f"{row.position_target:.6g}",
                         f"{row.velocity_target:.6g}", f"{row.torque_target:.6g}"))
    return text.getvalue()


def json_values(row: ReplyRow,
                value: Callable[[float], Optional[float]] = number) -> list[Any]:
    """The row's values as JSON carries them, in the header's order: the time
    to a tenth of a millisecond, each quantity as `value` gives it (null for
    what JSON has no number for), the status word a number."""
    return [round(row.time_s, 4), row.drive_id, value(row.position), value(row.velocity),
            value(row.torque), row.status_word, value(row.position_target),
            value(row.velocity_target), value(row.torque_target)]


def ndjson_rows_text(rows: Sequence[ReplyRow]) -> str:
    """Recorded rows as JSON lines, with the keys of the CSV header."""
    return "".join(json.dumps(dict(zip(CSV_HEADER, json_values(row))), allow_nan=False) + "\n"
                   for row in rows)


# A recording over several adapters: each row with its adapter's name first.
ADAPTER_COLUMN = "adapter"
BUS_CSV_HEADER = (ADAPTER_COLUMN, *CSV_HEADER)
BusRow = tuple[str, ReplyRow]


def bus_rows_text(rows: Sequence[BusRow]) -> str:
    """Rows of several adapters as CSV lines, each row's adapter first (BUS_CSV_HEADER)."""
    text = io.StringIO()
    adapter = csv.writer(text, lineterminator=",")
    lines = rows_text([row for _name, row in rows]).splitlines(keepends=True)
    for (name, _row), line in zip(rows, lines):
        adapter.writerow((name,))
        text.write(line)
    return text.getvalue()


def bus_ndjson_rows_text(rows: Sequence[BusRow]) -> str:
    """Rows of several adapters as JSON lines, keyed as BUS_CSV_HEADER."""
    return "".join(json.dumps({ADAPTER_COLUMN: name, **dict(zip(CSV_HEADER, json_values(row)))},
                              allow_nan=False) + "\n" for name, row in rows)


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
        self.format_rows: Callable[[Sequence[Any]], str] = rows_text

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

    def write_header(self, columns: Sequence[str] = CSV_HEADER) -> None:
        self.write_text(",".join(columns) + "\n")

    def write_rows(self, rows: Sequence[Any]) -> None:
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


class Row(NamedTuple):
    """A row of a recording as read back, for one drive."""

    seconds: float
    position: float
    velocity: float
    torque: float
    status_word: int
    # The targets the drive was given; None in a recording made before they were written.
    position_target: Optional[float] = None
    velocity_target: Optional[float] = None
    torque_target: Optional[float] = None


def ends_cut_short(path: Path) -> bool:
    """True when the file's last line has no newline: the row being written
    when a recording was killed, which read_recording leaves out."""
    with path.open("rb") as source:
        if source.seek(0, io.SEEK_END) == 0:
            return False
        source.seek(-1, io.SEEK_END)
        return source.read(1) != b"\n"


# A drive of a recording read back: its CAN id, or "ADAPTER:ID" in a
# recording over several adapters.
RecordedDrive = Union[int, str]


def read_recording(path: Path) -> dict[RecordedDrive, list[Row]]:
    """The rows of each drive, in file order, without a last line cut short.
    ValueError for a file that is not a recording."""
    with path.open(newline="", encoding="ascii") as source:
        lines = source.read().splitlines(keepends=True)
        if lines and not lines[-1].endswith("\n"):
            lines.pop()  # its values may be cut inside a number
        reader = csv.reader(lines)
        header = tuple(next(reader, ()))
        if header not in (CSV_HEADER, MEASURED_ONLY_HEADER, BUS_CSV_HEADER):
            raise ValueError(f"the first line is not {','.join(CSV_HEADER)}")
        several = header == BUS_CSV_HEADER
        drives: dict[RecordedDrive, list[Row]] = {}
        for line_number, fields in enumerate(reader, start=2):
            if len(fields) != len(header):
                raise ValueError(f"line {line_number} has {len(fields)} fields, not {len(header)}")
            adapter = fields.pop(0) if several else ""
            seconds, drive_id, position, velocity, torque, status, *targets = fields
            row = Row(float(seconds), float(position), float(velocity), float(torque),
                      int(status, 0),  # written as 0x0101; older recordings in decimal
                      *(float(value) for value in targets))
            drive: RecordedDrive = f"{adapter}:{int(drive_id)}" if several else int(drive_id)
            drives.setdefault(drive, []).append(row)
    if not drives:
        raise ValueError("it holds no rows")
    return drives
