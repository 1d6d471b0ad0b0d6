"""Whether the drives' values are fresh while the update loop runs.

Values shown or recorded are only as good as they are fresh: a drive whose
newest record is older than a few cycles is stale, and so are all of them while
the adapter's replies fall behind the frames (a record read now then answers an
old frame); a run ends when a drive stays without a fresh record for too long,
when the replies keep falling behind, or when the adapter is gone. A run that
stood still (the process stopped and continued, the host stalled or
suspended) for longer than that ends too: in that time no frame reached the
drives (whose own watchdog may have stopped them), and the records that come
after it do not make up for it.
"""

from __future__ import annotations

import collections
import time
from typing import Callable, Optional, Sequence

import tessel
from tessel import failures
from tessel.failures import DriveError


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


def _time_suspended() -> float:
    """Seconds the computer has been suspended since it started: the boot
    clock goes on through a suspend, the monotonic clock does not."""
    return time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic()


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
        # its first entry is the window's lowest backlog. It starts with the
        # backlog as the loop begins, so that a first look that comes late (a
        # busy machine) still sees how far the replies fell behind since.
        self.lowest_backlogs: collections.deque[tuple[float, int]] = collections.deque(
            [(self.began, figures.reply_backlog)])
        self.lagging_frames = 0
        self.frames_seen = figures.frames_written
        self.frames_seen_at = self.began
        self.suspended_s = _time_suspended()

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

    def stood_still(self, figures: tessel.UpdateLoopFigures, now: float) -> float:
        """Seconds the loop stood still since the last look: the cycles in
        which it wrote no update frame (its process stopped, or the host
        stalled), or the time the computer was suspended. Not the caller's
        own slowness: the loop's threads go on while the caller waits."""
        unsent_cycles = (now - self.frames_seen_at) / CYCLE_S - \
            (figures.frames_written - self.frames_seen)
        suspended = _time_suspended()
        stood_still = max(unsent_cycles * CYCLE_S, suspended - self.suspended_s)
        self.frames_seen, self.frames_seen_at = figures.frames_written, now
        self.suspended_s = suspended
        return stood_still

    def age(self, drive: tessel.Dx45, now: float) -> float:
        """Seconds since the drive's newest record (since the loop began, before its first).

        The receiver may hand out a record after the caller read `now`: such a
        record is as fresh as can be, so its age is 0, never negative."""
        newest = drive.last_record_time
        return max(0.0, now - (newest if newest is not None else self.began))

    def is_stale(self, drive: tessel.Dx45, now: Optional[float] = None) -> bool:
        if drive.last_record_time is None:
            return True  # no record yet: its values are the model's defaults, not the drive's
        if self.lagging_frames > STALE_AFTER_CYCLES:
            return True  # its newest record answers a frame that old, or older
        return self.age(drive, time.monotonic() if now is None else now) > \
            STALE_AFTER_CYCLES * CYCLE_S

    def check(self) -> None:
        """Raises AdapterFault, or DriveError when the loop stood still for
        longer than stale_after_s (DEFAULT_STALE_AFTER_S when None), naming
        the drives without a fresh record for stale_after_s, or the replies'
        lag once it grew past it (the last two not when stale_after_s is None:
        then only the values are judged)."""
        figures = self.adapter.loop_figures()
        if figures.failed_writes > 0 or self.adapter.adapter_unavailable:
            raise failures.adapter_gone()
        now = time.monotonic()
        stood_still = self.stood_still(figures, now)
        if stood_still > self.lag_span_s:
            raise DriveError(f"the run stood still for {stood_still:.1f} s (its process was "
                             "stopped, or the computer stalled or slept): no frame reached the "
                             f"drives for longer than {self.lag_span_s:g} s, so no record is "
                             "fresh")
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
