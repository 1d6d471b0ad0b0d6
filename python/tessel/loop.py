"""The update loop's life as the drive tool runs it for `monitor`, `record`
and `view`: begin, motion, watchdog, end.

Drives are registered, given only the motion the user asked for, and the loop
runs; however the run stops (its time is up, a stop signal, a later drive's
failure, drives gone stale, the adapter gone), the update mode is ended first
and the drives the tool enabled are disabled again. Where the tool cannot stop
them itself (it is killed, the host dies, the cable is pulled), the drives' own
CAN watchdog does: armed before a drive is enabled, it disables the drive when
no frame reaches it for its time.
"""

from __future__ import annotations

import contextlib
import time
from dataclasses import dataclass
from typing import Iterator, Optional, Sequence

import tessel
from tessel.failures import (COMMAND_FAILURES, FAILURE_WORDING, DriveError, Interrupted,
                             adapter_gone, failing_as, succeeds)
from tessel.stopping import StopSignals


# A target as given on the command line: for one drive (its id) or for all (None).
Target = tuple[Optional[int], float]


# What the tool arms a drive's CAN watchdog with for a run that enables it,
# unless told otherwise: twenty-five missed cycles. Longer than a busy host
# delays its frames, short enough that a drive left behind stops at once.
DEFAULT_WATCHDOG_MS = 250


@dataclass
class Watchdog:
    """The drives' own CAN watchdog for a run: `ms` while the loop runs, then
    `after_ms` (0: none). The CAN configuration command that sets it also
    restates the drive's id and data rate, so it carries the bus's `rate`. The
    change is not saved in the drive's flash: a power cycle restores what was."""

    ms: int
    after_ms: int
    rate: str


@dataclass
class Motion:
    """What the user asked the drives to do while the loop runs; nothing by default."""

    enable: bool = False
    mode: Optional[tessel.DriveMode] = None
    position: Sequence[Target] = ()
    velocity: Sequence[Target] = ()
    torque: Sequence[Target] = ()
    watchdog: Optional[Watchdog] = None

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


def set_watchdog(adapter: tessel.Tessel, drive_id: int, ms: int, rate: str) -> None:
    """Sets the drive's CAN watchdog, keeping its id and the bus's data rate;
    raises as Tessel.set_drive_can does."""
    adapter.set_drive_can(drive_id, drive_id, rate, ms)


def prepare_drives(adapter: tessel.Tessel, ids: Sequence[int], motion: Motion,
                   enabled: list[int], armed: Optional[list[int]] = None) -> None:
    """Registers the drives and applies `motion`; appends each id it sends a
    watchdog to `armed` and each id it sends an enable to `enabled` before the
    command goes out, so that a lost acknowledgement, a stop signal during the
    wait or a later drive's failure still leaves the lists complete for the
    clean-up: every drive a command went to is disabled and set back."""
    for drive_id in ids:
        with failing_as(f"drive {drive_id}: registering it for the update loop"):
            adapter.add_drive(drive_id)
        drive = adapter.drive(drive_id)
        if motion.mode is not None:
            with failing_as(f"drive {drive_id}: setting control mode {motion.mode.name.lower()}"):
                adapter.set_drive_mode(drive, motion.mode)
        if motion.watchdog is not None:
            # Counted before the answer: a drive whose acknowledgement went
            # missing may have taken the watchdog all the same.
            if armed is not None:
                armed.append(drive_id)
            with failing_as(f"drive {drive_id}: arming its CAN watchdog ({motion.watchdog.ms} ms)"):
                set_watchdog(adapter, drive_id, motion.watchdog.ms, motion.watchdog.rate)
        if motion.enable:
            # Counted before the answer too, and so is a wait a stop signal
            # cut short: the drive may be enabled all the same.
            enabled.append(drive_id)
            with failing_as(f"drive {drive_id}: enabling"):
                adapter.enable_drive(drive)
        targets = motion.targets_for(drive_id)
        if targets is not None:
            drive.set_targets(*targets)


@contextlib.contextmanager
def update_loop(adapter: tessel.Tessel, ids: Sequence[int], motion: Motion,
                stops: StopSignals) -> Iterator[list[tessel.Dx45]]:
    """Runs the update loop for `ids` while the with-block lasts. A stop
    signal ends it as Interrupted, whose text says what became of the drives
    the run enabled."""
    enabled: list[int] = []
    armed: list[int] = []
    began: Optional[float] = None
    interrupted = False
    try:
        prepare_drives(adapter, ids, motion, enabled, armed)
        try:
            adapter.begin_update()
        except COMMAND_FAILURES as failure:
            if adapter.adapter_unavailable:
                raise adapter_gone("starting the update loop failed") from failure
            raise DriveError("the adapter did not start the update loop") from failure
        began = time.monotonic()
        yield [adapter.drive(drive_id) for drive_id in ids]
    except KeyboardInterrupt:
        interrupted = True
        raise
    finally:
        # A run that ended by itself may be stopped as it cleans up: the
        # drives are made safe first all the same.
        with stops.held(stop_after=False):
            catch_up_s = (0.0 if began is None
                          else _catch_up_time(adapter, time.monotonic() - began))
            still_enabled, still_armed = _leave_loop(adapter, enabled, armed, motion.watchdog,
                                                     catch_up_s)
        outcome = _made_safe_text(adapter, enabled, still_enabled, armed, motion.watchdog)
        if interrupted:
            raise Interrupted(f"interrupted; {outcome}") from None
    # Reached only when the run itself went well: its own error comes first.
    if still_enabled:
        raise DriveError(f"drive {still_enabled[0]}: disabling after the run failed: "
                         f"{FAILURE_WORDING}")
    if still_armed and motion.watchdog is not None:
        raise DriveError(f"drive {still_armed[0]}: setting its CAN watchdog to "
                         f"{motion.watchdog.after_ms} ms after the run failed: {FAILURE_WORDING}")
    stops.stop_if_held(Interrupted(f"interrupted; {outcome}"))


def _drives_named(ids: Sequence[int]) -> str:
    return ("drive " if len(ids) == 1 else "drives ") + ", ".join(map(str, ids))


def _made_safe_text(adapter: tessel.Tessel, enabled: Sequence[int], still_enabled: Sequence[int],
                    armed: Sequence[int], watchdog: Optional[Watchdog]) -> str:
    """What the clean-up did with the drives the run enabled: "drives 10, 11
    disabled", and those it could not disable, with what stops them."""
    if not enabled:
        return "the run enabled no drive"
    said = []
    disabled = [drive_id for drive_id in enabled if drive_id not in still_enabled]
    if disabled:
        said.append(f"{_drives_named(disabled)} disabled")
    if still_enabled:
        why = "the adapter is gone" if adapter.adapter_unavailable else FAILURE_WORDING
        left = f"{_drives_named(still_enabled)} not disabled: {why}"
        guarded = [drive_id for drive_id in still_enabled if drive_id in armed]
        if guarded and watchdog is not None:
            left += f" ({_drives_named(guarded)} kept the run's CAN watchdog of {watchdog.ms} ms)"
        said.append(left)
    return "; ".join(said)


# A backlog of at most this many frames is a reply on its way, not a queue.
BACKLOG_IN_FLIGHT = 2
# The longest a run waits for an adapter to work through its backlog, and the
# pause between two tries (each try queues one more request behind it).
CATCH_UP_LIMIT_S = 10.0
CATCH_UP_RETRY_S = 0.05


def _catch_up_time(adapter: tessel.Tessel, ran_s: float) -> float:
    """How long an adapter whose replies fell behind needs to answer the frames
    queued before the end frame, at the pace it answered them; 0 without a backlog."""
    figures = adapter.loop_figures()
    if figures.reply_backlog <= BACKLOG_IN_FLIGHT:
        return 0.0
    per_reply_s = ran_s / max(figures.replies_read, 1)
    return min(CATCH_UP_LIMIT_S, 0.5 + 1.5 * figures.reply_backlog * per_reply_s)


def _leave_loop(adapter: tessel.Tessel, enabled: Sequence[int], armed: Sequence[int] = (),
                watchdog: Optional[Watchdog] = None,
                catch_up_s: float = 0.0) -> tuple[list[int], list[int]]:
    """Ends the update mode, then disables what the run enabled (drive commands
    are refused while the loop runs) and sets the watchdog it armed to what
    comes after the run; returns the ids that stayed enabled and those whose
    watchdog was not set. A drive that stayed enabled keeps the run's
    watchdog, which stops it once nothing talks to it. With the adapter gone
    there is nothing to send through. An adapter with a backlog answers the
    end frame and the disables only after the frames queued before them: they
    are sent again until answered, for catch_up_s."""
    deadline = time.monotonic() + catch_up_s
    # An end frame that went unanswered leaves the update mode on: tried again below.
    if adapter.in_update_mode:
        succeeds(adapter.end_update)
    while (adapter.in_update_mode and not adapter.adapter_unavailable
           and time.monotonic() < deadline):
        time.sleep(CATCH_UP_RETRY_S)
        succeeds(adapter.end_update)
    if adapter.adapter_unavailable:
        return list(enabled), list(armed)
    still_enabled = [drive_id for drive_id in enabled
                     if not _disable(adapter, drive_id, deadline)]
    still_armed = [drive_id for drive_id in armed
                   if drive_id in still_enabled or not _set_back(adapter, drive_id, watchdog)]
    return still_enabled, still_armed


def _set_back(adapter: tessel.Tessel, drive_id: int, watchdog: Optional[Watchdog]) -> bool:
    """Sets the drive's watchdog to what comes after the run; whether it was taken."""
    if watchdog is None:
        return True
    after: Watchdog = watchdog
    return succeeds(lambda: set_watchdog(adapter, drive_id, after.after_ms, after.rate))


def _disable(adapter: tessel.Tessel, drive_id: int, deadline: float) -> bool:
    while not succeeds(lambda: adapter.disable_drive(drive_id)):
        if time.monotonic() >= deadline or adapter.adapter_unavailable:
            return False
        time.sleep(CATCH_UP_RETRY_S)
    return True
