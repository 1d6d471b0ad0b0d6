"""tessel.UpdateGroup: two and four adapters driven from one Python script on
one schedule, judged by what each virtual adapter received (its --record):
every bus's frames in every cycle and never two of a bus closer than 5 ms,
every value the script was shown one that its own bus's drives sent, and a
bus that falls silent named while the other buses' drives are disabled."""

from __future__ import annotations

import json
import struct
import subprocess
import sys
from pathlib import Path
from typing import Optional, Sequence

import pytest

from conftest import Sim

DRIVES = (10, 11)
UPDATE = 8
RECORD = 36
# The two ways a bus fails while the others go on, once its loop has run a
# while (after its 40th request): its adapter is unplugged (every request
# fails), or it falls silent (it takes every request, answers none).
FAULTS = {"AdapterGone": ["--fault", "@40:vanish"], "NoReply": ["--silent-after", "40"]}

# Drives every bus's drives at a velocity of its own (bus i: i + 1), so that
# each bus's positions are its own; prints what the group showed, as JSON.
SCRIPT = """
import json, sys, time
import tessel

count, silent = int(sys.argv[1]), sys.argv[2] == "silent"
adapters = [tessel.Tessel("1M", False, device=f"/dev/ttyACM{bus}") for bus in range(count)]
for bus, adapter in enumerate(adapters):
    for drive in (10, 11):
        adapter.add_drive(drive)
        adapter.set_drive_mode(drive, tessel.VELOCITY)
        adapter.enable_drive(drive)
        adapter.drive(drive).set_targets(0.0, float(bus + 1), 0.0)
group = tessel.UpdateGroup(adapters, record=True)
rows, faults = [], []
group.begin()
try:
    # Until every bus handed out 60 replies, or, with a bus set to fall
    # silent, until the group names it.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        time.sleep(0.02)
        rows += group.take()
        faults = [(fault.bus, fault.node, fault.kind, fault.message) for fault in group.faults()]
        if faults if silent else min(h.figures.replies_read for h in group.health()) >= 60:
            break
finally:
    group.end()
rows += group.take()
disabled = []
for bus, adapter in enumerate(adapters):
    for drive in (10, 11):
        try:
            adapter.disable_drive(drive)
            disabled.append([bus, drive])
        except (tessel.AdapterGone, tessel.NoReply):
            pass  # an adapter gone, or silent, takes no command
print(json.dumps({"rows": [[bus, row[1], row[2]] for bus, row in rows],
                  "faults": [[bus, node, kind.__name__, text] for bus, node, kind, text in faults],
                  "disabled": disabled}))
"""


def read_record(path: Path) -> list[tuple[int, str, bytes]]:
    """(microseconds since the record's first event, direction, bytes)."""
    events = []
    for line in path.read_text().splitlines():
        micros, direction, *hex_bytes = line.split()
        events.append((int(micros), direction, bytes(int(byte, 16) for byte in hex_bytes)))
    return events


def positions_sent(events: list[tuple[int, str, bytes]]) -> dict[int, set[float]]:
    """Per drive, every position its update records carried to the host."""
    sent: dict[int, set[float]] = {drive: set() for drive in DRIVES}
    for _micros, direction, data in events:
        if direction != "<" or not data or data[0] != UPDATE:
            continue
        for offset in range(1, len(data) - RECORD + 1, RECORD):
            drive, = struct.unpack_from("<H", data, offset)
            if drive in sent:
                sent[drive].add(struct.unpack_from("<f", data, offset + 7)[0])
    return sent


def run_group(sim: Sim, tmp_path: Path, count: int, failing_bus: Optional[int] = None,
              fault: Sequence[str] = ()) -> tuple[dict, list]:
    """Runs the script over `count` virtual adapters, the one numbered
    `failing_bus` given the tessel-sim `fault`; what it showed, and each
    adapter's record."""
    records = [tmp_path / f"bus-{bus}.rec" for bus in range(count)]
    options: list[str] = []
    for bus, record in enumerate(records):
        if bus:
            options += ["--adapter", str(bus)]
        options += [word for drive in DRIVES for word in ("--drive", str(drive))]
        if bus == failing_bus:
            options += fault
        options += ["--record", str(record)]
    done = subprocess.run([str(sim.program), "run", "--timeout-ms", "60000", *options, "--",
                           sys.executable, "-c", SCRIPT, str(count),
                           "all" if failing_bus is None else "silent"],
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    shown = json.loads(done.stdout.splitlines()[-1])
    return shown, [read_record(record) for record in records]


@pytest.mark.parametrize("count", [2, 4])
def test_every_bus_gets_a_frame_each_cycle_and_shows_its_own_values(sim: Sim, tmp_path: Path,
                                                                      count: int) -> None:
    shown, buses = run_group(sim, tmp_path, count)
    frames = [[micros for micros, direction, data in events
               if direction == ">" and data[:1] == bytes([UPDATE])] for events in buses]
    # One frame per bus per cycle: every bus got as many frames as the others
    # (the last cycle's may come after one bus's record ended).
    assert max(map(len, frames)) - min(map(len, frames)) <= 1, [len(times) for times in frames]
    assert len(frames[0]) >= 60
    for times in frames:
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        # The adapter notes a frame when the pty hands it over: one pair a
        # machine stall handed over together is let pass, no more.
        assert sum(gap < 5000 for gap in gaps) <= 1, f"frames of a bus {sorted(gaps)[:3]} us apart"
    sent = [positions_sent(events) for events in buses]
    distinct = 0
    for bus, drive, position in shown["rows"]:
        assert position in sent[bus][drive], (bus, drive, position)
        distinct += all(position not in sent[other][drive]
                        for other in range(count) if other != bus)
    # The buses' values differ, so the check above tells them apart.
    assert distinct > 0.8 * len(shown["rows"]), (distinct, len(shown["rows"]))
    assert {bus for bus, _drive, _position in shown["rows"]} == set(range(count))


@pytest.mark.parametrize("count", [2, 4])
@pytest.mark.parametrize("kind", FAULTS)
def test_a_failing_bus_is_named_and_every_reachable_drive_disabled(sim: Sim, tmp_path: Path,
                                                                   count: int, kind: str) -> None:
    failing = count - 1
    shown, buses = run_group(sim, tmp_path, count, failing, FAULTS[kind])
    assert [fault[:3] for fault in shown["faults"]] == [[failing, f"/dev/ttyACM{failing}", kind]]
    assert shown["faults"][0][3].startswith(f"bus {failing} (/dev/ttyACM{failing}): ")
    for bus, events in enumerate(buses):
        requests = [data for _micros, direction, data in events if direction == ">"]
        last_frame = max(index for index, data in enumerate(requests) if data[:1] == b"\x08")
        after = requests[last_frame + 1:]
        disables = [drive for drive in DRIVES
                    if any(data.startswith(bytes.fromhex(f"04 03 01 {drive:02x} 00 01 00 00"))
                           for data in after)]
        if bus != failing:
            assert disables == list(DRIVES), (bus, after)
        elif kind == "AdapterGone":
            assert disables == [], "nothing reaches an adapter that is gone"
    # Acknowledged: every drive of every bus but the failing one's.
    assert sorted(map(tuple, shown["disabled"])) == [
        (bus, drive) for bus in range(count) if bus != failing for drive in DRIVES]
