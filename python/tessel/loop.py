"""The update loop as the drive tool runs it for `monitor` and `record`.

Drives are registered, given only the motion the user asked for, and the loop
runs; however the run stops (its time is up, Ctrl-C, an error), the update
mode is ended first and the drives the tool enabled are disabled again.
"""

from __future__ import annotations

import contextlib
import csv
import signal
import time
from dataclasses import dataclass
from types import FrameType
from typing import IO, Iterator, Optional, Sequence

import tessel

CSV_HEADER = ("time_s", "drive_id", "position", "velocity", "torque", "status_word")


class DriveError(Exception):
    """A drive or the adapter refused a command or did not answer; the text names it."""


# A target as given on the command line: for one drive (its id) or for all (None).
Target = tuple[Optional[int], float]


@dataclass
class Motion:
    """What the user asked the drives to do while the loop runs; nothing by default."""

    enable: bool = False
    mode: Optional[tessel.Dx45Mode_E] = None
    position: Sequence[Target] = ()
    velocity: Sequence[Target] = ()
    torque: Sequence[Target] = ()

    def targets_for(self, drive_id: int) -> Optional[tuple[float, float, float]]:
        """Position, velocity and torque targets for the drive (unset ones 0),
        or None when none was given for it; a drive's own value wins."""
        position, velocity, torque = (_target_for(drive_id, given)
                                      for given in (self.position, self.velocity, self.torque))
        if position is None and velocity is None and torque is None:
            return None
        return (position or 0.0, velocity or 0.0, torque or 0.0)


def _target_for(drive_id: int, given: Sequence[Target]) -> Optional[float]:
    own = [value for target_id, value in given if target_id == drive_id]
    shared = [value for target_id, value in given if target_id is None]
    chosen = own or shared
    return chosen[-1] if chosen else None


_stopping = False


def _stop_once(signum: int, frame: Optional[FrameType]) -> None:
    """Turns the first Ctrl-C (or SIGTERM) into KeyboardInterrupt; later ones
    are ignored so that they cannot cut the clean-up short."""
    global _stopping
    if _stopping:
        return
    _stopping = True
    raise KeyboardInterrupt


def install_interrupt_handler() -> None:
    """Ctrl-C and SIGTERM stop the tool cleanly, even when the shell started
    it with SIGINT ignored."""
    signal.signal(signal.SIGINT, _stop_once)
    signal.signal(signal.SIGTERM, _stop_once)


def _check(acknowledged: bool, what: str) -> None:
    if not acknowledged:
        raise DriveError(what)


def prepare_drives(adapter: tessel.Tessel, ids: Sequence[int], motion: Motion) -> list[int]:
    """Registers the drives and applies `motion`; returns the ids it enabled."""
    enabled: list[int] = []
    for drive_id in ids:
        _check(adapter.addDx45(drive_id), f"drive {drive_id}: the adapter did not register it")
        drive = adapter.getDx45FromList(drive_id)
        if motion.mode is not None:
            _check(adapter.controlDx45Mode(drive, motion.mode),
                   f"drive {drive_id}: setting control mode {motion.mode.name.lower()} failed")
        if motion.enable:
            _check(adapter.controlDx45Enable(drive, True), f"drive {drive_id}: enabling failed")
            enabled.append(drive_id)
        targets = motion.targets_for(drive_id)
        if targets is not None:
            drive.setTargets(*targets)
    return enabled


@contextlib.contextmanager
def update_loop(adapter: tessel.Tessel, ids: Sequence[int],
                motion: Motion) -> Iterator[list[tessel.Dx45]]:
    """Runs the update loop for `ids` while the with-block lasts."""
    enabled: list[int] = []
    try:
        enabled = prepare_drives(adapter, ids, motion)
        _check(adapter.begin(), "the adapter did not start the update loop")
        yield [adapter.getDx45FromList(drive_id) for drive_id in ids]
    finally:
        still_enabled = _leave_loop(adapter, enabled)
    # Reached only when the run itself went well: its own error comes first.
    if still_enabled:
        raise DriveError(f"drive {still_enabled[0]}: disabling after the run failed")


def _leave_loop(adapter: tessel.Tessel, enabled: Sequence[int]) -> list[int]:
    """Ends the update mode, then disables what the run enabled (drive commands
    are refused while the loop runs); returns the ids that stayed enabled."""
    if adapter.inUpdateMode():
        adapter.end()
    return [drive_id for drive_id in enabled if not adapter.controlDx45Enable(drive_id, False)]


def wait_for_first_reply(adapter: tessel.Tessel, limit_s: float = 2.0) -> bool:
    """True once the loop has handed out an update reply."""
    deadline = time.monotonic() + limit_s
    while adapter.msgsReceived == 0:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def status_table(drives: Sequence[tessel.Dx45], seconds: float, header: bool) -> list[str]:
    """One line per drive: time, id, position, velocity, torque, status word."""
    lines = []
    if header:
        lines.append(f"{'time_s':>8} {'id':>5} {'position':>12} {'velocity':>12} {'torque':>12} "
                     f"{'status':>7}")
    for drive in drives:
        lines.append(f"{seconds:8.2f} {drive.getId():5d} {drive.getPosition():12.4f} "
                     f"{drive.getVelocity():12.4f} {drive.getTorque():12.4f} "
                     f"{drive.getStatusWord():#07x}")
    return lines


# A row of tessel.UpdateReplyRecorder.take(), the columns of CSV_HEADER.
ReplyRow = tuple[float, int, float, float, float, int]


def write_rows(out: IO[str], rows: Sequence[ReplyRow]) -> None:
    writer = csv.writer(out, lineterminator="\n")
    for seconds, drive_id, position, velocity, torque, status in rows:
        writer.writerow((f"{seconds:.4f}", drive_id, f"{position:.6g}", f"{velocity:.6g}",
                         f"{torque:.6g}", status))
