"""The tool's JSON output (`--json`, `record --format ndjson`): every line a
document, numbers as numbers, the exit statuses of the text forms, and
values that are the ones the virtual drives sent (the adapter's record)."""

from __future__ import annotations

import json
import math

import pytest

from conftest import Sim, Wire
from test_tool import reply_positions, update_records

MOVING = ["--enable", "--mode", "position", "--position", "1.5"]


def documents_of(stdout: str) -> list[dict]:
    lines = stdout.splitlines()
    assert lines, "no document"
    return [json.loads(line) for line in lines]


def diagnostic_reply_text(wire: Wire, drive_id: int) -> str:
    for index, request in enumerate(wire.requests):
        if request[:1] == b"\x04" and request[5] == 0x69 \
                and int.from_bytes(request[3:5], "little") == drive_id:
            reply = wire.reply_to(index)
            assert reply is not None, f"drive {drive_id} answered"
            return reply[2:].split(b"\x00")[0].decode()
    raise AssertionError(f"no diagnostic request to drive {drive_id}")


def reply_status_words(wire: Wire, drive_id: int) -> set[int]:
    words = set()
    for direction, data in wire.events:
        if direction == "<" and data[:1] == b"\x08":
            for record in update_records(data):
                if int.from_bytes(record[:2], "little") == drive_id and record[3] == 0xA0:
                    words.add(int.from_bytes(record[4:6], "little"))
    return words


@pytest.mark.parametrize("drives, status, document", [
    (["--drive", "10", "--drive", "11"], 0, {"drives": [10, 11], "garbled": False}),
    (["--drive", "10", "--drive", "11:garbled-id"], 1, {"drives": [10], "garbled": True}),
    ([], 1, {"drives": [], "garbled": False}),
])
def test_scan_json(sim: Sim, drives: list[str], status: int, document: dict) -> None:
    run = sim.tool(["scan", "--json"], sim_options=drives)
    assert run.returncode == status, run.stderr
    assert documents_of(run.stdout) == [document]


def test_scan_detail_json_names_each_drive_state(sim: Sim) -> None:
    run = sim.tool(["scan", "--detail", "--json", "--baud", "2M"],
                   sim_options=["--drive", "10:rate=2", "--drive", "11:bootloader",
                                "--drive", "12:rate=2,cmd-fail=0x69/silent"])
    assert run.returncode == 1, run.stderr
    [document] = documents_of(run.stdout)
    assert document == {"bus_rate": "2M", "garbled": False, "drives": [
        {"id": 10, "state": "application", "rate": "2M", "answers": True,
         "diagnostic": diagnostic_reply_text(run.wire, 10), "recover": None},
        {"id": 12, "state": "no-commands", "rate": "2M", "answers": False, "diagnostic": None,
         "recover": "tessel flash 12 --wait --image FILE"},
        {"id": 11, "state": "bootloader", "rate": "1M", "answers": False, "diagnostic": None,
         "recover": "tessel flash 11 --wait --image FILE"},
    ]}


@pytest.mark.parametrize("drive, status", [("10", 0), ("10:cmd-fail=0x69/silent", 1)])
def test_diag_json(sim: Sim, drive: str, status: int) -> None:
    run = sim.tool(["diag", "10", "--json"], sim_options=["--drive", drive])
    assert run.returncode == status, run.stderr
    text = diagnostic_reply_text(run.wire, 10) if status == 0 else None
    assert documents_of(run.stdout) == [{"id": 10, "diagnostic": text}]


def test_monitor_json_is_a_document_per_refresh_with_the_drives_values(sim: Sim) -> None:
    run = sim.tool(["monitor", "10", "--seconds", "1.2", "--stale-after", "10", "--json",
                    *MOVING])
    assert run.returncode == 0, run.stderr
    refreshes = documents_of(run.stdout)
    assert len(refreshes) >= 2
    sent = reply_positions(run.wire, 10)
    words = reply_status_words(run.wire, 10)
    times = [refresh["time_s"] for refresh in refreshes]
    assert times == sorted(times)
    for refresh in refreshes:
        [drive] = refresh["drives"]
        assert set(drive) == {"id", "position", "velocity", "torque", "status_word", "fresh",
                              "age_s", "records"}
        assert drive["id"] == 10
        # A position and a status word the drive sent, as numbers.
        assert any(math.isclose(drive["position"], position, rel_tol=1e-6)
                   for position in sent), drive
        assert isinstance(drive["status_word"], int) and drive["status_word"] in words
        assert drive["fresh"] is True and 0 <= drive["age_s"] < 0.05
    records = [refresh["drives"][0]["records"] for refresh in refreshes]
    assert records == sorted(records) and records[-1] > records[0]


def test_monitor_json_keeps_the_stale_exit(sim: Sim) -> None:
    run = sim.tool(["monitor", "10", "--seconds", "5", "--stale-after", "0.3", "--json"],
                   sim_options=["--drive", "10", "--fault", "8:silent:always"])
    assert run.returncode == 1, run.stderr
    assert "drive 10: no fresh record for 0.3 s" in run.stderr
    for refresh in (documents_of(run.stdout) if run.stdout else []):
        assert refresh["drives"][0]["fresh"] is False


def test_record_ndjson_writes_a_document_per_record(sim: Sim) -> None:
    run = sim.tool(["record", "10", "--seconds", "0.5", "--stale-after", "10", "--out", "-",
                    "--format", "ndjson", *MOVING])
    assert run.returncode == 0, run.stderr
    rows = documents_of(run.stdout)
    assert list(rows[0]) == ["time_s", "drive_id", "position", "velocity", "torque",
                             "status_word", "position_target", "velocity_target",
                             "torque_target"]
    counted = int(run.stderr.rsplit("drive 10 ", 1)[1].split()[0])
    assert len(rows) == counted
    sent = reply_positions(run.wire, 10)
    words = reply_status_words(run.wire, 10)
    for row in rows:
        assert row["drive_id"] == 10 and row["position_target"] == 1.5
        assert any(math.isclose(row["position"], position, rel_tol=1e-6) for position in sent)
        assert isinstance(row["status_word"], int) and row["status_word"] in words
    assert rows[-1]["position"] != rows[0]["position"], "the drive moved"
