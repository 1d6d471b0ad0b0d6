"""Freshness as the tool reports it: a run that stood still (its process
stopped and continued) is stale and ends so, in each command that runs the
loop; and `monitor --json` gives each drive's age as the virtual drive's
replies make it."""

from __future__ import annotations

import json
import sys

import pytest

from conftest import Sim

# Runs the tool under the same virtual adapter, stops it (SIGSTOP, as Ctrl-Z
# or a debugger would) once it has shown its first rows, and continues it
# GAP_S later. Prints one JSON line: the tool's status, standard output and
# standard error.
GAP_S = 2.0
GAP_DRIVER = f"""
import json, os, signal, subprocess, sys, time, urllib.request
arguments = json.loads(sys.argv[1])
tool = subprocess.Popen([sys.executable, "-m", "tessel", *arguments],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
first = tool.stdout.readline()
if first.startswith("http://"):
    with urllib.request.urlopen(first.strip() + "events", timeout=30) as events:
        while events.readline() not in (b"event: batch\\n", b""):
            pass
else:
    tool.stdout.readline()
os.kill(tool.pid, signal.SIGSTOP)
time.sleep({GAP_S})
os.kill(tool.pid, signal.SIGCONT)
out, errors = tool.communicate(timeout=60)
print(json.dumps({{"status": tool.returncode, "stdout": first + out, "stderr": errors}}))
"""

# Long enough to be still running after the gap; the gap is twice the limit.
RUN = ["10", "--enable", "--seconds", "8", "--stale-after", "1"]


@pytest.mark.parametrize("command", [
    ["monitor", *RUN],
    ["record", *RUN, "--out", "-"],
    ["view", *RUN, "--port", "0"],
])
def test_a_run_stopped_and_continued_ends_stale(sim: Sim, command: list[str]) -> None:
    run = sim.run(["--drive", "10"], [sys.executable, "-c", GAP_DRIVER, json.dumps(command)])
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout.splitlines()[-1])
    said = [line for line in outcome["stderr"].splitlines() if line.startswith("tessel:")]
    assert outcome["status"] == 1, outcome["stderr"]
    assert len(said) == 1 and said[0].startswith("tessel: the run stood still for "), said
    assert "no frame reached the drives for longer than 1 s" in said[0]
    assert not any("fresh records" in line for line in said)
    # The drive was disabled after the run, as on every way out.
    assert any(request.startswith(bytes.fromhex("04 03 01 0a 00 01 00 00"))
               for request in run.wire.requests)


def test_monitor_json_gives_each_drives_age_to_a_tenth_of_a_millisecond(sim: Sim) -> None:
    # Drive 11 answers 50 update records, then falls silent: its age grows.
    run = sim.tool(["monitor", "10", "11", "--json", "--seconds", "2", "--stale-after", "10"],
                   sim_options=["--drive", "10", "--drive", "11:silent-after=50"])
    assert run.returncode == 0, run.stderr
    documents = [json.loads(line) for line in run.stdout.splitlines()]
    ages = [(document["time_s"], drive["id"], drive["age_s"], drive["fresh"])
            for document in documents for drive in document["drives"]]
    assert len(documents) >= 5
    assert all(round(age, 4) == age for _time, _id, age, _fresh in ages)
    fresh = [age for _time, drive_id, age, is_fresh in ages if drive_id == 10 and is_fresh]
    assert fresh and all(0 <= age < 0.05 for age in fresh)
    # Not rounded to whole milliseconds (a fresh record is 0 to 10 ms old).
    assert any(round(age * 1e4) % 10 != 0 for age in fresh), fresh
    # The silent drive's age grows as the documents' times do.
    silent = [(time_s, age) for time_s, drive_id, age, is_fresh in ages
              if drive_id == 11 and not is_fresh]
    assert len(silent) >= 3, ages
    for (earlier_time, earlier_age), (later_time, later_age) in zip(silent, silent[1:]):
        assert later_age - earlier_age == pytest.approx(later_time - earlier_time, abs=0.02)
