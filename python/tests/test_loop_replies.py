"""`tessel record` and `monitor` against an adapter whose update replies come
cut and joined to the next one, or fall behind their frames: what the tool
writes is judged against what the virtual drives sent (the adapter's record),
and how a run ends against what the drives hold afterwards."""

from __future__ import annotations

import csv
import json
import math
import re
import sys
from pathlib import Path

import pytest

from conftest import Sim, Wire
from test_tool import WAYS_OUT_DRIVER, is_response_of, reading_of

BOTH_DRIVES = ["--drive", "10", "--drive", "11"]
# Fields of a response record the tool keeps: id to torque.
READ_PART = 19


def readings_sent(wire: Wire, drive_id: int) -> list[dict[str, float]]:
    """Every reading the virtual drive sent in a record whose fields all went
    out, in whole replies and cut ones alike."""
    readings = []
    for direction, data in wire.events:
        if direction != "<" or data[:1] != b"\x08":
            continue
        for at in range(1, len(data) - READ_PART + 1, 36):
            record = data[at:at + READ_PART]
            if is_response_of(record, drive_id):
                readings.append(reading_of(record))
    return readings


def same(row: dict[str, str], reading: dict[str, float]) -> bool:
    return int(row["status_word"], 16) == reading["status_word"] and all(
        math.isclose(float(row[column]), reading[column], rel_tol=1e-5, abs_tol=1e-6)
        for column in ("position", "velocity", "torque"))


# Two drives' replies are 73 bytes; each pair goes out in one write.
@pytest.mark.parametrize("join, drives_with_rows", [
    ("42", {10, 11}),     # longer: cut in drive 11's status, then a whole reply
    ("10/40", {10}),      # shorter: cut in drive 10's values, then in drive 11's id
    ("50/50", {10}),      # longer: cut in drive 11's values, twice
    ("38/35", {10}),      # one reply's length: cut in drive 11's id, then in drive 10's spare bytes
])
def test_record_of_joined_replies_holds_only_what_the_drives_sent(
        sim: Sim, tmp_path: Path, join: str, drives_with_rows: set[int]) -> None:
    out = tmp_path / "run.csv"
    run = sim.tool(["record", "10", "11", "--seconds", "1", "--stale-after", "10",
                    "--out", str(out), "--enable", "--mode", "torque",
                    "--torque", "0.5", "--torque", "11=-0.7"],
                   sim_options=[*BOTH_DRIVES, "--fault", f"8:join={join}:always"])
    assert run.returncode == 0, run.stderr
    with out.open(newline="") as source:
        rows = list(csv.DictReader(source))
    assert {int(row["drive_id"]) for row in rows} == drives_with_rows
    for drive_id in drives_with_rows:
        sent = readings_sent(run.wire, drive_id)
        mine = [row for row in rows if int(row["drive_id"]) == drive_id]
        assert len(mine) >= 10
        for row in mine:
            assert any(same(row, reading) for reading in sent), f"drive {drive_id}: {row}"


BACKLOG_MESSAGE = re.compile(r"tessel: the adapter's replies lag \d+(\.\d+)? s behind the update "
                             r"frames \(\d+ frames unanswered\): no record is fresh")


# The drives' own watchdog stays off: what disables them is the tool alone.
@pytest.mark.parametrize("arguments, faults, status", [
    (["monitor", "10", "11", "--enable", "--no-watchdog", "--mode", "velocity", "--velocity", "3"],
     ["--fault", "8:late=30:always"], 1),
    (["record", "10", "11", "--seconds", "5", "--out", "-", "--enable", "--no-watchdog"],
     ["--fault", "8:late=30:always"], 1),
    (["monitor", "10", "11", "--enable", "--no-watchdog", "--seconds", "1", "--stale-after", "2"],
     [], 0),
])
def test_replies_falling_behind_end_the_run_with_the_drives_disabled(
        sim: Sim, arguments: list[str], faults: list[str], status: int) -> None:
    tool_command = [sys.executable, "-m", "tessel"]
    run = sim.run([*BOTH_DRIVES, *faults],
                  [sys.executable, "-c", WAYS_OUT_DRIVER, json.dumps(arguments), "none",
                   json.dumps(tool_command)])
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout.splitlines()[-1])
    assert outcome["status"] == status, outcome["stderr"]
    said = [line for line in outcome["stderr"].splitlines() if line.startswith("tessel:")]
    if status:
        assert len(said) == 1 and BACKLOG_MESSAGE.fullmatch(said[0]), outcome["stderr"]
    else:
        assert said == [], outcome["stderr"]
    # What the drives hold once the tool is gone, read by the next program (whose
    # begin is answered only if the tool left the adapter caught up): both took
    # records, neither is enabled.
    held = outcome["held"]
    assert sorted(held) == ["10", "11"] and all(taken > 0 for _word, taken in held.values())
    assert [drive_id for drive_id, (word, _taken) in held.items() if word & 1] == [], outcome


def test_monitor_marks_every_value_stale_while_replies_fall_behind(sim: Sim) -> None:
    # Each record is at most 30 ms old when shown, yet answers a frame far older.
    run = sim.tool(["monitor", "10"], sim_options=["--drive", "10", "--fault", "8:late=30:always"])
    assert run.returncode == 1, run.stderr
    rows = [line.split() for line in run.stdout.splitlines()[1:]]
    assert rows and all(row[1] == "10" and row[-1] == "stale" for row in rows), run.stdout
