"""Watching that survives a replug (`monitor` and `view` with --reconnect).

When the adapter is gone, the run says so, keeps showing the drives' last
values as stale (they are never shown fresh again), waits for the same adapter
to come back at the same by-id link (or node, when it has none) and goes on
with a new session on it: a new connection, a new update loop, new drives
whose values count only from their first record. Only a run that moves
nothing may do this: a run that enabled drives ends when its adapter is gone,
the drives left to their CAN watchdog.
"""

from __future__ import annotations

import argparse
import os
import time
from typing import Callable, Optional

import tessel
from tessel.failures import AdapterFault, UsageError
from tessel.freshness import WATCH_PERIOD_S, Freshness

# The options that make a run move its drives: with any of them a gone
# adapter still ends the run.
MOTION_OPTIONS = ("enable", "mode", "position", "velocity", "torque", "watchdog",
                  "watchdog_after")
# How often the gap looks for the adapter again.
LOOK_AGAIN_S = 0.1


def add_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--reconnect", action="store_true",
        help="when the adapter is gone (unplugged), say so, show every drive stale, wait for "
             "the same adapter to come back at the same by-id link (or node) and go on; only "
             "without a motion option (a run that moves drives ends when its adapter is gone)")


def refuse_with_motion(args: argparse.Namespace) -> None:
    """A UsageError for --reconnect beside a motion option; nothing is sent before."""
    given = [name for name in MOTION_OPTIONS if getattr(args, name, None) not in (None, False, [])]
    if getattr(args, "reconnect", False) and given:
        options = ", ".join("--" + name.replace("_", "-") for name in given)
        raise UsageError(f"--reconnect only watches: it goes with no motion option (here "
                         f"{options}); a run that moves drives ends when its adapter is gone")


class GoneFreshness(Freshness):
    """The freshness of drives whose adapter is gone: their ages go on
    growing, and every value is stale."""

    def __init__(self, before: Freshness) -> None:
        # The state of `before` as it was, not a new judge: Freshness's own
        # constructor would ask the closed adapter for its figures.
        self.__dict__.update(before.__dict__)
        self.lagging_frames = 0

    def is_stale(self, drive: tessel.Dx45, now: Optional[float] = None) -> bool:
        return True

    def check(self) -> None:
        pass


def where_it_is(adapter: tessel.Tessel, named: Optional[str]) -> str:
    """Where the same adapter comes back: its by-id link (named by the user or
    found for its node), else its node."""
    if named and "/by-id/" in named:
        return named
    node = os.path.realpath(adapter.device_path)
    for listed in tessel.adapters():
        if listed["by_id"] and os.path.realpath(listed["node"]) == node:
            return str(listed["by_id"])
    return adapter.device_path


class Reconnecting:
    """Runs sessions on the adapter until one ends by itself (its time is up),
    through every time the adapter is gone. `session(adapter, seconds)` runs
    one session for at most `seconds` (None: until interrupted) and raises
    AdapterFault when the adapter is gone; `during_gap(seconds_since_start)`
    is called every watch period while the run waits for it."""

    def __init__(self, args: argparse.Namespace,
                 open_adapter: Callable[[argparse.Namespace], tessel.Tessel],
                 tell: Callable[[str], None]) -> None:
        self.args = args
        self.open_adapter = open_adapter
        self.tell = tell
        self.where: Optional[str] = None
        self.started = time.monotonic()

    def remaining(self) -> Optional[float]:
        if self.args.seconds is None:
            return None
        return max(0.0, self.args.seconds - (time.monotonic() - self.started))

    def run(self, session: Callable[[tessel.Tessel, Optional[float]], None],
            on_gone: Callable[[str], None], during_gap: Callable[[float], None],
            on_back: Callable[[str], None]) -> None:
        adapter = self.open_adapter(self.args)
        while True:
            with adapter:
                if self.where is None:
                    self.where = where_it_is(adapter, self.args.device)
                try:
                    session(adapter, self.remaining())
                    return
                except AdapterFault as gone:
                    if not self.args.reconnect:
                        raise
                    reason = str(gone)
            text = f"{reason}; waiting for it to come back at {self.where}"
            self.tell(text)
            on_gone(text)
            found = self.wait(during_gap)
            if found is None:
                # Not a run that went well: its last stretch showed nothing new.
                raise AdapterFault(f"the adapter did not come back at {self.where} before the "
                                   "run's time was up")
            adapter = found
            text = f"the adapter is back at {self.where}"
            self.tell(text)
            on_back(text)

    def wait(self, during_gap: Callable[[float], None]) -> Optional[tessel.Tessel]:
        """The adapter opened again at the same place, or None when the run's
        time ran out first. An adapter that is there but cannot be opened yet
        (udev not done with it, or it does not answer its reset yet) is tried
        again."""
        again = argparse.Namespace(**vars(self.args))
        again.device = self.where
        next_look = 0.0
        while True:
            remaining = self.remaining()
            if remaining is not None and remaining <= 0:
                return None
            now = time.monotonic()
            if now >= next_look and self.where is not None and os.path.exists(self.where):
                next_look = now + LOOK_AGAIN_S
                try:
                    return self.open_adapter(again)
                except (tessel.AdapterNotFound, AdapterFault):
                    pass
            time.sleep(WATCH_PERIOD_S)
            during_gap(time.monotonic() - self.started)
