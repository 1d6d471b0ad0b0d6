"""`monitor` and `view` with --reconnect across an unplug and replug of the
virtual adapter: the gap is said and every value in it is stale; after the
adapter is back, values are fresh again, each from a record of the new
session. The adapter stays unplugged until the test has seen the gap, then
SIGUSR1 to tessel-sim plugs it in again."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import urllib.request
from typing import Any, Iterator

import pytest

from conftest import Sim, Wire, child_of, end_sim_run

BY_ID = "/dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00"
UPDATE = 8
RESET = 9
# The 60th request is an update frame, well after the loop began.
UNPLUG = ["--drive", "10", "--drive", "11", "--fault", "@60:unplug"]
GONE_LINE = ("tessel: the adapter is gone: writing to it failed (unplugged?); waiting for it to "
             f"come back at {BY_ID}")
BACK_LINE = f"tessel: the adapter is back at {BY_ID}"


class Run:
    """A tool run under tessel-sim, read line by line as it goes."""

    def __init__(self, sim: Sim, sim_options: list[str], arguments: list[str]) -> None:
        argv, self.record = sim.command(sim_options, [sys.executable, "-m", "tessel", *arguments])
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)

    def lines(self) -> Iterator[str]:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            yield line

    def plug_in_again(self) -> None:
        self.process.send_signal(signal.SIGUSR1)  # tessel-sim's own, not passed on

    def stop(self) -> tuple[int, str]:
        os.killpg(child_of(self.process.pid), signal.SIGINT)
        _out, errors = self.process.communicate(timeout=60)
        return self.process.returncode, errors

    def wire(self) -> Wire:
        return Wire.read(self.record)

    def __enter__(self) -> "Run":
        return self

    def __exit__(self, *exception: object) -> None:
        end_sim_run(self.process)


def updates_answered_since_last_reset(wire: Wire) -> int:
    requests = wire.requests
    last_reset = max(i for i, request in enumerate(requests) if request[0] == RESET)
    return sum(1 for i in range(last_reset, len(requests))
               if requests[i][0] == UPDATE and wire.reply_to(i) is not None)


def test_monitor_reconnects_stale_in_the_gap_and_fresh_after(sim: Sim) -> None:
    phases: dict[str, list[dict[str, Any]]] = {"before": [], "gap": [], "after": []}
    with Run(sim, UNPLUG, ["monitor", "10", "11", "--reconnect", "--json"]) as run:
        phase = "before"
        for line in run.lines():
            document = json.loads(line)
            if phase == "before" and document["adapter_gone"]:
                phase = "gap"
            elif phase == "gap" and not document["adapter_gone"]:
                phase = "after"
            phases[phase].append(document)
            if phase == "gap" and len(phases["gap"]) == 3:
                run.plug_in_again()
            fresh_after = [d for d in phases["after"] if all(r["fresh"] for r in d["drives"])]
            if len(fresh_after) >= 3:
                break
        status, errors = run.stop()
        wire = run.wire()
    assert status == 130, errors
    assert GONE_LINE in errors.splitlines() and BACK_LINE in errors.splitlines()
    assert errors.index(GONE_LINE) < errors.index(BACK_LINE)
    assert any(all(r["fresh"] for r in d["drives"]) for d in phases["before"])
    # In the gap: the last values, never fresh, their age growing.
    gap_rows = [row for document in phases["gap"] for row in document["drives"]]
    assert gap_rows and not any(row["fresh"] for row in gap_rows)
    ages = [document["drives"][0]["age_s"] for document in phases["gap"]]
    assert ages == sorted(ages)
    # After it: a new session (reset, rate, the drives registered, the loop
    # begun again), and a fresh value only from a record taken in it.
    assert sum(1 for request in wire.requests if request[0] == RESET) >= 2
    new_session_records = updates_answered_since_last_reset(wire)
    for document in phases["after"]:
        for row in document["drives"]:
            if row["fresh"]:
                assert 0 < row["records"] <= new_session_records, row


def test_reconnect_goes_with_no_motion_option(sim: Sim) -> None:
    run = sim.tool(["monitor", "10", "--reconnect", "--enable", "--mode", "velocity"],
                   ["--drive", "10"])
    assert run.returncode == 2
    assert ("--reconnect only watches: it goes with no motion option (here --enable, --mode)"
            in run.stderr)
    assert run.wire.requests == []


@pytest.mark.parametrize("arguments", [["monitor", "10", "--enable", "--seconds", "30"],
                                       ["monitor", "10", "--seconds", "30"]],
                         ids=["moving", "watching-without-reconnect"])
def test_without_reconnect_a_gone_adapter_still_ends_the_run(sim: Sim,
                                                             arguments: list[str]) -> None:
    run = sim.tool(arguments, ["--drive", "10", "--fault", "@60:unplug=100"])
    assert run.returncode == 3, run.stderr
    assert "tessel: the adapter is gone: writing to it failed (unplugged?)" in run.stderr
    assert "waiting for it" not in run.stderr
    # Nothing was sent after the unplug: the run never came back.
    assert len(run.wire.requests) == 60


def test_a_run_whose_time_runs_out_in_the_gap_ends_as_adapter_gone(sim: Sim) -> None:
    # The 8th request, an early update frame, unplugs the adapter for good.
    run = sim.tool(["monitor", "10", "--reconnect", "--seconds", "3"],
                   ["--drive", "10", "--fault", "@8:unplug"])
    assert run.returncode == 3, run.stderr
    assert GONE_LINE in run.stderr.splitlines()
    assert run.stderr.splitlines()[-1] == (f"tessel: the adapter did not come back at {BY_ID} "
                                           "before the run's time was up")


def events(url: str) -> Iterator[tuple[str, dict[str, Any]]]:
    """The page's Server-Sent Events, as (name, data), in order."""
    with urllib.request.urlopen(url + "events", timeout=60) as stream:
        name = ""
        for raw in stream:
            line = raw.decode().rstrip("\n")
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: "):
                yield name, json.loads(line[len("data: "):])


def test_view_reconnects_and_tells_the_page(sim: Sim) -> None:
    with Run(sim, UNPLUG, ["view", "10", "11", "--reconnect", "--port", "0"]) as run:
        url = next(run.lines()).strip()
        seen: dict[str, list[dict[str, Any]]] = {"before": [], "gap": [], "after": []}
        phase = "before"
        for name, data in events(url):
            if name not in ("hello", "batch"):
                continue
            if phase == "before" and data["adapterGone"]:
                phase = "gap"
                run.plug_in_again()
            elif phase == "gap" and not data["adapterGone"]:
                phase = "after"
            seen[phase].append(data)
            if sum(1 for batch in seen["after"] if batch["rows"]) >= 3:
                break
        status, errors = run.stop()
    assert status == 130, errors
    assert GONE_LINE in errors.splitlines() and BACK_LINE in errors.splitlines()
    assert seen["gap"][0]["adapterGone"] == GONE_LINE[len("tessel: "):]
    # In the gap: every drive stale, no new record for the plots.
    for batch in seen["gap"]:
        assert not any(drive["fresh"] for drive in batch["drives"]) and batch["rows"] == []
    # After it: fresh records again, the page's time going on from before.
    assert any(drive["fresh"] for batch in seen["after"] for drive in batch["drives"])
    assert seen["after"][0]["time"] >= seen["gap"][-1]["time"]
    assert seen["after"][0]["batch"] > seen["gap"][-1]["batch"]
