"""The update loop over several adapters, as `monitor`, `record` and `view`
run it for a robot file or repeated --device options: every bus's drives
prepared as loop.py prepares one adapter's, then one tessel.UpdateGroup, so
that every bus's frame goes out in the same 10 ms cycle.

However the run ends (its time is up, a stop signal, a drive's failure, a bus
gone stale or its adapter gone), the group's loop is ended on every bus first,
and then every drive the run enabled is disabled again, on every bus whose
adapter is still there; the bus that failed is named in the run's message.
"""

from __future__ import annotations

import contextlib
import dataclasses
import time
from dataclasses import dataclass, field
from typing import Callable, Iterator, Optional, Sequence

import tessel
from tessel import loop, readings
from tessel.buses import Bus, Targets
from tessel.failures import (COMMAND_FAILURES, FAILURE_WORDING, AdapterFault, DriveError,
                             Interrupted, ToolFailure)
from tessel.freshness import WATCH_PERIOD_S, Freshness
from tessel.loop import Motion
from tessel.stopping import StopSignals


@dataclass
class BusLoop:
    """One bus of the run: its adapter, its drives (in the order given) and
    what the run did to them."""

    bus: Bus
    adapter: tessel.Tessel
    ids: list[int]
    motion: Motion
    drives: list[tessel.Dx45] = field(default_factory=list)
    enabled: list[int] = field(default_factory=list)
    armed: list[int] = field(default_factory=list)
    freshness: Optional[Freshness] = None

    def named(self, text: str) -> str:
        return f"{self.bus.name}: {text}"


def bus_motion(motion: Motion, bus: Bus, ids: Sequence[int], targets: Targets) -> Motion:
    """The run's motion for one bus: its own data rate for the watchdog, and
    the targets meant for every drive or for one of this bus's."""
    def own(quantity: str) -> list[loop.Target]:
        return [(None if where is None else where[1], value)
                for where, value in targets[quantity]
                if where is None or (where[0] == bus and where[1] in ids)]

    watchdog = (None if motion.watchdog is None
                else dataclasses.replace(motion.watchdog, rate=bus.baud))
    return dataclasses.replace(motion, position=own("position"), velocity=own("velocity"),
                               torque=own("torque"), watchdog=watchdog)


@contextlib.contextmanager
def group_loop(runs: Sequence[BusLoop], stops: StopSignals) -> Iterator[tessel.UpdateGroup]:
    """Runs every bus's update loop in one group while the with-block lasts.
    A stop signal ends it as Interrupted, whose text says, bus by bus, what
    became of the drives the run enabled."""
    group: Optional[tessel.UpdateGroup] = None
    began: Optional[float] = None
    interrupted = False
    try:
        for run in runs:
            try:
                loop.prepare_drives(run.adapter, run.ids, run.motion, run.enabled, run.armed)
            except DriveError as error:
                raise DriveError(run.named(str(error))) from error
        group = tessel.UpdateGroup([run.adapter for run in runs])
        try:
            group.begin()
        except COMMAND_FAILURES as failure:
            raise DriveError(f"the adapters did not start the update loop: {failure}") from failure
        began = time.monotonic()
        for run in runs:
            run.drives = [run.adapter.drive(drive_id) for drive_id in run.ids]
        yield group
    except KeyboardInterrupt:
        interrupted = True
        raise
    finally:
        with stops.held(stop_after=False):
            if group is not None:
                group.end()
            left = [_leave(run, began) for run in runs]
        outcome = "; ".join(run.named(loop._made_safe_text(run.adapter, run.enabled, still_enabled,
                                                           run.armed, run.motion.watchdog))
                            for run, (still_enabled, _still_armed) in zip(runs, left))
        if interrupted:
            raise Interrupted(f"interrupted; {outcome}") from None
    for run, (still_enabled, still_armed) in zip(runs, left):
        if still_enabled:
            raise DriveError(f"drive {run.bus.drive_name(still_enabled[0])}: disabling after the "
                             f"run failed: {FAILURE_WORDING}")
        if still_armed and run.motion.watchdog is not None:
            raise DriveError(f"drive {run.bus.drive_name(still_armed[0])}: setting its CAN "
                             f"watchdog to {run.motion.watchdog.after_ms} ms after the run failed: "
                             f"{FAILURE_WORDING}")
    stops.stop_if_held(Interrupted(f"interrupted; {outcome}"))


def _leave(run: BusLoop, began: Optional[float]) -> tuple[list[int], list[int]]:
    """Ends the bus's update mode if the group left it on, then disables what
    the run enabled on it (nothing once its adapter is gone)."""
    catch_up_s = (0.0 if began is None
                  else loop._catch_up_time(run.adapter, time.monotonic() - began))
    return loop._leave_loop(run.adapter, run.enabled, run.armed, run.motion.watchdog, catch_up_s)


def start_watching(runs: Sequence[BusLoop], stale_after_s: Optional[float]) -> None:
    """Each bus's freshness judge, once the loop runs."""
    for run in runs:
        run.freshness = Freshness(run.adapter, run.drives, stale_after_s)


def check(runs: Sequence[BusLoop]) -> None:
    """Freshness.check on every bus, the failure naming the bus."""
    for run in runs:
        assert run.freshness is not None
        try:
            run.freshness.check()
        except AdapterFault as fault:
            raise AdapterFault(run.named(str(fault))) from fault
        except ToolFailure as failure:
            raise type(failure)(run.named(str(failure))) from failure


def watch(runs: Sequence[BusLoop], seconds: Optional[float],
          each_period: Callable[[float], None]) -> None:
    """As freshness.watch over one adapter: every period each bus is checked,
    then `each_period` is called with the seconds since the watch began."""
    start = time.monotonic()
    while seconds is None or time.monotonic() - start < seconds:
        time.sleep(WATCH_PERIOD_S)
        check(runs)
        each_period(time.monotonic() - start)


def status_table(runs: Sequence[BusLoop], seconds: float, header: bool) -> list[str]:
    """`monitor`'s table over several buses: a line per drive, named ADAPTER:ID."""
    named = [(run.bus.drive_name(reading.drive_id), reading)
             for run in runs if run.freshness is not None
             for reading in readings.read_drives(run.drives, run.freshness)]
    width = max([5, *(len(name) for name, _reading in named)])
    lines = []
    if header:
        lines.append(f"{'time_s':>8} {'drive':>{width}} {'position':>12} {'velocity':>12} "
                     f"{'torque':>12} {'status':>7}")
    for name, reading in named:
        mark = " stale" if reading.stale else ""
        lines.append(f"{seconds:8.2f} {name:>{width}} {reading.position:12.4f} "
                     f"{reading.velocity:12.4f} {reading.torque:12.4f} "
                     f"{readings.status_word_text(reading.status_word):>7}{mark}")
    return lines


def monitor_document(runs: Sequence[BusLoop], seconds: float, now: float) -> dict:
    """One refresh of `monitor --json` over several buses: each drive's reading
    as on one adapter (readings.reading_document), its adapter's name first."""
    return {"time_s": round(seconds, 4),
            "drives": [{"adapter": run.bus.name, **readings.reading_document(reading)}
                       for run in runs if run.freshness is not None
                       for reading in readings.read_drives(run.drives, run.freshness, now)]}
