"""`tessel view` over several adapters (a robot file, or repeated --device):
every bus's update loop in one tessel.UpdateGroup, its drives fed to the page
named ADAPTER:ID.

What the page is sent differs from one adapter's run (view.Feed) only where
there are several buses:
- the greeting's "ids" are the drives' names (legs:10, arms:10), "adapters"
  lists each bus's name and node, and "adapter" says them in a line;
- a row's drive column is the drive's name; every bus's rows share one time
  axis (seconds since the feed started) and reach the page in time order;
- each drive's newest values carry their adapter's name ("adapter", as
  `monitor --json` has it over several buses), and the loop figures are given
  per bus, by its name;
- "busFault" is the text of the fault that ends the run, naming its bus, or
  None while every bus runs.
"""

from __future__ import annotations

import argparse
import collections
import time
from typing import Any, Optional, Sequence

import tessel
from tessel import bus_commands, bus_loop, readings, view
from tessel.buses import LoopPlan
from tessel.bus_loop import BusLoop
from tessel.failures import EXIT_OK, ToolFailure, UsageError
from tessel.freshness import CYCLE_S, STALE_AFTER_CYCLES
from tessel.loop import Motion


class BusFeed:
    """The running group's batches for the page, every bus's drives in one."""

    def __init__(self, runs: Sequence[BusLoop], hub: view.Hub,
                 stale_after_s: Optional[float]) -> None:
        self.runs = list(runs)
        self.hub = hub
        self.stale_after_s = stale_after_s
        self.recorders = [tessel.UpdateReplyRecorder(run.adapter) for run in self.runs]
        # Each recorder's start, in seconds after the feed's: what its rows'
        # times are moved by to share the feed's time axis.
        self.offsets = [0.0 for _run in self.runs]
        self.history: collections.deque[list[Any]] = collections.deque()
        # Rows taken that may be newer than a row another bus has still to
        # hand over: held for the next batch, so that rows go out in time order.
        self.held: list[list[Any]] = []
        self.batches = 0
        self.started = time.monotonic()
        self.next_push = 0.0
        self.fault: Optional[str] = None
        self.latest: dict[str, Any] = self._state(0.0)
        hub.greet_with(self._greeting)

    def start(self) -> None:
        self.started = time.monotonic()
        for slot, recorder in enumerate(self.recorders):
            self.offsets[slot] = time.monotonic() - self.started
            recorder.start()
        self.next_push = 0.0

    def stop(self) -> None:
        for recorder in self.recorders:
            recorder.stop()

    def each_period(self, _watched_s: float) -> None:
        """One watch period: a batch when view.PUSH_PERIOD_S has passed since the last."""
        seconds = time.monotonic() - self.started
        if seconds < self.next_push:
            return
        self.next_push = seconds + view.PUSH_PERIOD_S
        self.publish_batch(seconds)

    def bus_fault(self, text: str) -> None:
        """A bus's fault ends the run: the page is told it (`text` names the bus)."""
        self.fault = text
        self.publish_batch(time.monotonic() - self.started)

    def _take(self) -> list[list[Any]]:
        """Every bus's rows recorded before the take began, in time order."""
        until = time.monotonic() - self.started
        taken = self.held
        for run, recorder, offset in zip(self.runs, self.recorders, self.offsets):
            for reply in recorder.take():
                row = view._row(reply)
                row[0] = round(row[0] + offset, 4)
                row[1] = run.bus.drive_name(row[1])
                taken.append(row)
        taken.sort(key=lambda row: row[0])
        ready = [row for row in taken if row[0] <= until]
        self.held = taken[len(ready):]
        return ready

    def publish_batch(self, seconds: float) -> None:
        rows = self._take()
        self.batches += 1
        state = self._state(seconds)

        def remember() -> None:
            self.history.extend(rows)
            while self.history and self.history[0][0] < seconds - view.HISTORY_S:
                self.history.popleft()
            self.latest = state

        self.hub.publish(view.server_sent_event("batch", {**state, "rows": rows}), remember)

    def _state(self, seconds: float) -> dict[str, Any]:
        figures = {}
        for run in self.runs:
            measured = run.adapter.loop_figures()
            figures[run.bus.name] = {name: getattr(measured, attribute)
                                     for name, attribute in view.FIGURES.items()}
        return {
            "adapterGone": None,
            "busFault": self.fault,
            "batch": self.batches,
            "time": round(seconds, 4),
            "drives": [{"adapter": run.bus.name, **readings.reading_document(reading)}
                       for run in self.runs if run.freshness is not None
                       for reading in readings.read_drives(run.drives, run.freshness)],
            "figures": figures,
        }

    def _greeting(self) -> dict[str, Any]:
        return {
            **self.latest,
            "adapter": ", ".join(f"{run.bus.name} ({run.adapter.device_path})"
                                 for run in self.runs),
            "adapters": [{"name": run.bus.name, "device": run.adapter.device_path}
                         for run in self.runs],
            "ids": [run.bus.drive_name(drive) for run in self.runs for drive in run.ids],
            "staleAfterCycles": STALE_AFTER_CYCLES,
            "cycleMs": round(CYCLE_S * 1000),
            "staleAfterS": self.stale_after_s,
            "historyS": view.HISTORY_S,
            "rows": list(self.history),
        }


def run_view(args: argparse.Namespace, plan: LoopPlan, motion: Motion) -> int:
    """`view` over several buses: the adapters opened, then the page served
    (a port in use is refused before a drive is touched; a page opened from
    the first moment is greeted with the run's drives), then every bus's loop
    in one group until the time is up, a stop signal or a bus's fault. Only
    once the drives are disabled on every bus still reachable is the page
    told the run ended."""
    server: Optional[view.ViewServer] = None
    ending = "the run ended: its time was up"
    try:
        with bus_commands.opened(plan.buses(), args.verbose) as adapters:
            runs = bus_commands.loops_for(plan, adapters, motion)
            try:
                server = view.ViewServer(args.bind, args.port)
            except view.ListenError as error:
                raise UsageError(str(error)) from None
            feed = BusFeed(runs, server.hub, args.stale_after)
            print(server.url, flush=True)
            server.serve()
            with bus_loop.group_loop(runs, args.stops):
                bus_loop.start_watching(runs, args.stale_after)
                feed.start()
                try:
                    bus_loop.watch(runs, args.seconds, feed.each_period)
                except ToolFailure as failure:
                    feed.bus_fault(str(failure))
                    raise
                finally:
                    feed.stop()
    except (ToolFailure, tessel.TesselError, KeyboardInterrupt) as error:
        ending = f"the run ended: {str(error) or 'interrupted'}"
        raise
    finally:
        if server is not None:
            server.close(ending)
    return EXIT_OK
