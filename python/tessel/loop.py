"""The update loop as the drive tool runs it for `monitor`, `record` and `view`.

Drives are registered, given only the motion the user asked for, and the loop
runs; however the run stops (its time is up, Ctrl-C, SIGTERM, SIGHUP, SIGQUIT,
a later drive's failure, drives gone stale, the adapter gone), the update mode
is ended first and the drives the tool enabled are disabled again. Where the
tool cannot stop them itself (it is killed, the host dies, the cable is
pulled), the drives' own CAN watchdog does: armed before a drive is enabled,
it disables the drive when no frame reaches it for its time.

Values shown or recorded are only as good as they are fresh: a drive whose
newest record is older than a few cycles is stale, and so are all of them while
the adapter's replies fall behind the frames (a record read now then answers an
old frame); a run ends when a drive stays without a fresh record for too long,
when the replies keep falling behind, or when the adapter is gone.
"""

from __future__ import annotations

import collections
import contextlib
import copy
import csv
import io
import signal
import time
from dataclasses import dataclass
from types import FrameType
from typing import IO, Callable, Iterator, Optional, Sequence

import tessel

CSV_HEADER = ("time_s", "drive_id", "position", "velocity", "torque", "status_word",
              "position_target", "velocity_target", "torque_target")


class DriveError(Exception):
    """A drive or the adapter refused a command or did not answer; the text names it."""


class AdapterFault(Exception):
    """The adapter itself failed: it did not answer its reset or data-rate
    request, or a write to it failed (unplugged)."""


# What the library raises when a drive command fails. The tool words them all
# alike: whatever went wrong (no reply, a refusal, a reply of another kind, an
# adapter that took no request), the user checks the drive and its bus.
COMMAND_FAILURES = (tessel.NoReply, tessel.Refused, tessel.UnexpectedReply, tessel.InUpdateMode,
                    tessel.DriveNotRegistered, tessel.AdapterGone)
FAILURE_WORDING = "the drive refused or did not answer"


@contextlib.contextmanager
def failing_as(what: str) -> Iterator[None]:
    """A command failure within the block becomes DriveError("WHAT failed: ...")
    in the tool's one wording; the library's own account stays its cause."""
    try:
        yield
    except COMMAND_FAILURES as failure:
        raise DriveError(f"{what} failed: {FAILURE_WORDING}") from failure


def succeeds(command: Callable[[], object]) -> bool:
    """Whether the command went through; for clean-ups that go on past a failure."""
    try:
        command()
    except COMMAND_FAILURES:
        return False
    return True


# The update loop's cycle, and how many of them a drive's newest record may be
# old before its values are marked stale.
CYCLE_S = 0.01
STALE_AFTER_CYCLES = 5
DEFAULT_STALE_AFTER_S = 0.5
# How often a run looks at the freshness figures: soon enough that an adapter
# gone is noticed after a few failed cycles, not after a screenful of them.
WATCH_PERIOD_S = 0.02


# How far back a run looks for a growing backlog of unanswered frames, in
# --stale-after periods: replies that fall behind by one frame in ten (or more)
# end the run, while a reply lost now and then, which stays in the backlog for
# good, never adds up to it.
BACKLOG_WINDOW_STALE_AFTERS = 10
# The backlog is judged while replies still come, within half a --stale-after:
# an adapter gone silent is the staleness check's to name.
REPLIES_RECENT_STALE_AFTERS = 0.5


class Freshness:
    """Judges the drives' values by the time of their newest record, and the
    replies by how far they lag behind the frames."""

    def __init__(self, adapter: tessel.Tessel, drives: Sequence[tessel.Dx45],
                 stale_after_s: Optional[float]) -> None:
        self.adapter = adapter
        self.drives = list(drives)
        self.stale_after_s = stale_after_s
        # The span the replies' lag is judged over, also for a run that
        # stale values do not end.
        self.lag_span_s = stale_after_s if stale_after_s is not None else DEFAULT_STALE_AFTER_S
        self.began = time.monotonic()
        figures = adapter.loop_figures()
        self.replies_at_start = figures.replies_read
        self.replies_seen = figures.replies_read
        self.reply_seen_at = self.began
        # (time, backlog) within the window, backlogs rising from the oldest:
        # its first entry is the window's lowest backlog.
        self.lowest_backlogs: collections.deque[tuple[float, int]] = collections.deque()
        self.lagging_frames = 0

    def note_backlog(self, figures: tessel.UpdateLoopFigures, now: float) -> int:
        """Frames that went unanswered within the window while replies kept
        coming: the backlog now less its lowest in the window (0 while no reply
        came lately)."""
        if figures.replies_read != self.replies_seen:
            self.replies_seen, self.reply_seen_at = figures.replies_read, now
        backlog = figures.reply_backlog
        window = self.lowest_backlogs
        while window and window[-1][1] >= backlog:
            window.pop()
        window.append((now, backlog))
        while window[0][0] < now - BACKLOG_WINDOW_STALE_AFTERS * self.lag_span_s:
            window.popleft()
        replies_lately = (now - self.reply_seen_at
                          <= REPLIES_RECENT_STALE_AFTERS * self.lag_span_s)
        self.lagging_frames = backlog - window[0][1] if replies_lately else 0
        return self.lagging_frames

    def age(self, drive: tessel.Dx45, now: float) -> float:
        """Seconds since the drive's newest record (since the loop began, before its first).

        The receiver may hand out a record after the caller read `now`: such a
        record is as fresh as can be, so its age is 0, never negative."""
        newest = drive.last_record_time
        return max(0.0, now - (newest if newest is not None else self.began))

    def is_stale(self, drive: tessel.Dx45, now: Optional[float] = None) -> bool:
        if self.lagging_frames > STALE_AFTER_CYCLES:
            return True  # its newest record answers a frame that old, or older
        return self.age(drive, time.monotonic() if now is None else now) > \
            STALE_AFTER_CYCLES * CYCLE_S

    def check(self) -> None:
        """Raises AdapterFault, or DriveError naming the drives without a fresh
        record for stale_after_s, or the replies' lag once it grew past it
        (neither when stale_after_s is None: then only the values are judged)."""
        figures = self.adapter.loop_figures()
        if figures.failed_writes > 0 or self.adapter.adapter_unavailable:
            raise AdapterFault("the adapter is gone: writing to it failed (unplugged?)")
        now = time.monotonic()
        lagging = self.note_backlog(figures, now)
        if self.stale_after_s is None:
            return
        silent = [drive.id for drive in self.drives
                  if self.age(drive, now) > self.stale_after_s]
        if not silent:
            if lagging * CYCLE_S > self.stale_after_s:
                raise DriveError(f"the adapter's replies lag {lagging * CYCLE_S:g} s behind the "
                                 f"update frames ({lagging} frames unanswered): no record is fresh")
            return
        named = ", ".join(map(str, silent))
        noun = "drive" if len(silent) == 1 else "drives"
        reason = ""
        if self.adapter.loop_figures().replies_read == self.replies_at_start:
            reason = " (the adapter sent no update reply)"
        raise DriveError(f"{noun} {named}: no fresh record for {self.stale_after_s:g} s{reason}")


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
    mode: Optional[tessel.Dx45Mode_E] = None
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


# The signals that end the tool the way Ctrl-C does: a terminal or SSH session
# that closes (SIGHUP), a kill or a service manager (SIGTERM), Ctrl-\ (SIGQUIT).
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)

_stopping = False
# While the drives are made safe, the stop signals that come are noted here
# instead of acted on (None: not now).
_held_signals: Optional[list[int]] = None


def _stop_once(signum: int, frame: Optional[FrameType]) -> None:
    """Turns the first stop signal into KeyboardInterrupt; later ones are
    ignored so that they cannot cut the clean-up short, and so is one that
    comes during the clean-up, which stop_signals_held notes."""
    global _stopping
    if _stopping:
        return
    if _held_signals is not None:
        _held_signals.append(signum)
        return
    _stopping = True
    raise KeyboardInterrupt


@contextlib.contextmanager
def stop_signals_held() -> Iterator[list[int]]:
    """Within the block a stop signal cannot cut the clean-up short: it is
    only noted, in the list yielded, for the caller to act on afterwards."""
    global _held_signals
    held: list[int] = []
    _held_signals = held
    try:
        yield held
    finally:
        _held_signals = None


def stop_now() -> None:
    """Acts on a stop signal held until now, as _stop_once would have."""
    global _stopping
    _stopping = True
    raise KeyboardInterrupt


def install_interrupt_handler() -> None:
    """Each of STOP_SIGNALS stops the tool cleanly, even when the shell
    started it with the signal ignored."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, _stop_once)


def set_watchdog(adapter: tessel.Tessel, drive_id: int, ms: int, rate: str) -> None:
    """Sets the drive's CAN watchdog, keeping its id and the bus's data rate;
    raises as Tessel.set_drive_can does."""
    adapter.set_drive_can(drive_id, drive_id, rate, ms)


def prepare_drives(adapter: tessel.Tessel, ids: Sequence[int], motion: Motion,
                   enabled: list[int], armed: Optional[list[int]] = None) -> None:
    """Registers the drives and applies `motion`; appends each id whose
    watchdog it armed to `armed` and each id it enables to `enabled` as soon as
    the drive acknowledged, so that a later drive's failure still leaves the
    lists complete for the clean-up."""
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
            with failing_as(f"drive {drive_id}: enabling"):
                adapter.enable_drive(drive)
            enabled.append(drive_id)
        targets = motion.targets_for(drive_id)
        if targets is not None:
            drive.set_targets(*targets)


@contextlib.contextmanager
def update_loop(adapter: tessel.Tessel, ids: Sequence[int],
                motion: Motion) -> Iterator[list[tessel.Dx45]]:
    """Runs the update loop for `ids` while the with-block lasts."""
    enabled: list[int] = []
    armed: list[int] = []
    began: Optional[float] = None
    try:
        prepare_drives(adapter, ids, motion, enabled, armed)
        try:
            adapter.begin_update()
        except COMMAND_FAILURES as failure:
            raise DriveError("the adapter did not start the update loop") from failure
        began = time.monotonic()
        yield [adapter.drive(drive_id) for drive_id in ids]
    finally:
        # A run that ended by itself may be stopped as it cleans up: the
        # drives are made safe first all the same.
        with stop_signals_held() as stopped:
            catch_up_s = (0.0 if began is None
                          else _catch_up_time(adapter, time.monotonic() - began))
            still_enabled, still_armed = _leave_loop(adapter, enabled, armed, motion.watchdog,
                                                     catch_up_s)
    # Reached only when the run itself went well: its own error comes first.
    if still_enabled:
        raise DriveError(f"drive {still_enabled[0]}: disabling after the run failed: "
                         f"{FAILURE_WORDING}")
    if still_armed and motion.watchdog is not None:
        raise DriveError(f"drive {still_armed[0]}: setting its CAN watchdog to "
                         f"{motion.watchdog.after_ms} ms after the run failed: {FAILURE_WORDING}")
    if stopped:
        stop_now()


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
    still_armed = [drive_id for drive_id in armed if drive_id in still_enabled or (
        watchdog is not None and not succeeds(
            lambda: set_watchdog(adapter, drive_id, watchdog.after_ms, watchdog.rate)))]
    return still_enabled, still_armed


def _disable(adapter: tessel.Tessel, drive_id: int, deadline: float) -> bool:
    while not succeeds(lambda: adapter.disable_drive(drive_id)):
        if time.monotonic() >= deadline or adapter.adapter_unavailable:
            return False
        time.sleep(CATCH_UP_RETRY_S)
    return True


def watch(freshness: Freshness, seconds: Optional[float],
          each_period: Callable[[float], None]) -> None:
    """Watches the running loop for `seconds` (None: until interrupted): every
    WATCH_PERIOD_S it checks the freshness figures (raising as
    Freshness.check does) and then calls `each_period` with the seconds since
    the watch began. What a period does must not wait for anything slow: the
    next check waits for it."""
    start = time.monotonic()
    while seconds is None or time.monotonic() - start < seconds:
        time.sleep(WATCH_PERIOD_S)
        freshness.check()
        each_period(time.monotonic() - start)


def wait_for_first_reply(adapter: tessel.Tessel, limit_s: float = 2.0) -> bool:
    """True once the loop has handed out an update reply."""
    deadline = time.monotonic() + limit_s
    while adapter.replies_received == 0:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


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


# A row of tessel.UpdateReplyRecorder.take(), the columns of CSV_HEADER.
ReplyRow = tuple[float, int, float, float, float, int, float, float, float]


def write_rows(out: IO[str], rows: Sequence[ReplyRow]) -> None:
    out.write(rows_text(rows))


def rows_text(rows: Sequence[ReplyRow]) -> str:
    """The rows as CSV lines, each ended by a newline."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    for seconds, drive_id, position, velocity, torque, status, *targets in rows:
        writer.writerow((f"{seconds:.4f}", drive_id, f"{position:.6g}", f"{velocity:.6g}",
                         f"{torque:.6g}", status_word_text(status),
                         *(f"{value:.6g}" for value in targets)))
    return text.getvalue()
