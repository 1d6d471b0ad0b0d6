"""The tessel module against virtual adapters: what reached the wire, what the
virtual drives answered, and the module's promises to Python (exceptions
instead of a process exit, the interpreter lock released while it waits)."""

from __future__ import annotations

import gc
import json
import struct
import sys
import time
from pathlib import Path
from typing import Callable

import pytest

import tessel
from conftest import Sim, SimRun, hex_bytes
from test_tool import reply_positions

LOOP_LIMIT_S = 10.0


def wait_until(condition: Callable[[], bool], limit_s: float = LOOP_LIMIT_S) -> bool:
    deadline = time.monotonic() + limit_s
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_scan_finds_the_virtual_drives(adapter: tessel.Tessel) -> None:
    assert adapter.ping() == [10, 11]


def test_update_loop_moves_a_virtual_drive(adapter: tessel.Tessel) -> None:
    assert adapter.addDx45(10)
    drive = adapter.getDx45FromList(10)
    # Registering another drive must not move the first one under its reference.
    assert adapter.addDx45(11)
    assert adapter.controlDx45Mode(drive, tessel.POSITION)
    assert adapter.controlDx45Enable(drive, True)
    try:
        assert adapter.begin()
        assert wait_until(lambda: adapter.msgsReceived > 0)
        start = drive.getPosition()
        target = start + 2.0
        drive.setPositionTarget(target)
        assert wait_until(lambda: abs(drive.getPosition() - target) < 0.05), drive.getPosition()
        # The virtual drive reports bit 0 enabled and its mode in bits 8..10.
        assert drive.getStatusWord() == 0x0001 | (int(tessel.POSITION) << 8)
        assert adapter.getDx45FromList(10).getPosition() == drive.getPosition()
    finally:
        adapter.end()
        adapter.controlDx45Enable(10, False)


def test_a_drive_keeps_its_tessel_alive() -> None:
    opened = tessel.Tessel("1M", False)
    assert opened.addDx45(10)
    assert opened.controlDx45Mode(10, tessel.VELOCITY)
    assert opened.controlDx45Enable(10, True)
    drive = opened.getDx45FromList(10)
    drive.setVelocityTarget(1.0)
    assert opened.begin()
    del opened
    gc.collect()
    # Only the drive holds the Tessel now: the loop still runs and serves it.
    start = drive.getPosition()
    def moved(read: Callable[[], float] = drive.getPosition) -> bool:
        return read() > start + 0.2

    assert wait_until(moved), drive.getPosition()
    del moved, drive
    gc.collect()  # the last reference: the Tessel ends the loop and closes
    with tessel.Tessel("1M", False) as again:
        # A disable looks the drive up in the list afterwards.
        assert again.addDx45(10) and again.controlDx45Enable(10, False)


@pytest.mark.parametrize("call, error", [
    (lambda t: tessel.Tessel("3M", False), ValueError),
    (lambda t: tessel.Tessel(3, False), TypeError),
    (lambda t: t.configTesselBaudrate("100k"), ValueError),
    (lambda t: t.getDx45FromList(99), ValueError),
    (lambda t: t.sengGenericFDCanFrame(10, bytes(65), 50), ValueError),
    (lambda t: t.controlDx45Mode(10, 2), TypeError),
    (lambda t: t.addDx45(-1), TypeError),
])
def test_bad_arguments_raise(adapter: tessel.Tessel, call: Callable[[tessel.Tessel], object],
                             error: type[Exception]) -> None:
    with pytest.raises(error):
        call(adapter)


def test_unregistered_drive_carries_the_library_message(adapter: tessel.Tessel) -> None:
    with pytest.raises(ValueError, match=r"^getDx45FromList\(id\): Id not found on the list!$"):
        adapter.getDx45FromList(10)


# ---- frames as the virtual adapter saw them ---------------------------------

# Each call, in the order one session makes them, and the drive frame it must
# put on the wire: the header and the payload bytes that carry data (the rest
# of the field is filler). Drive commands are 37 bytes, the pass-through 69.
COMMAND_FRAMES = [
    ("t.configDx45Blink(10)", "04 02 01 0a 00 00 00", 37),
    ("t.controlDx45Enable(10, True)", "04 03 01 0a 00 01 00 01", 37),
    ("t.controlDx45Mode(t.getDx45FromList(10), tessel.VELOCITY)", "04 03 01 0a 00 02 00 02", 37),
    ("t.controlDx45SetEncoderZero(t.getDx45FromList(10))", "04 02 01 0a 00 03 00", 37),
    ("t.configDx45SetCurrentLimit(10, 2.5)",
     "04 06 01 0a 00 04 00" + struct.pack("<f", 2.5).hex(), 37),
    ("t.controlDx45Enable(10, False)", "04 03 01 0a 00 01 00 00", 37),
    ("t.configDx45Save(10)", "04 02 01 0a 00 21 00", 37),
    ("t.setupDx45Calibration(10)", "04 02 01 0a 00 70 00", 37),
    ("t.diagnosticText(10)", "04 02 01 0a 00 69 00", 37),
    # Time-out byte: the low 8 bits of 500 - 3.
    ("t.sengGenericFDCanFrame(10, bytes([0x69, 0x00]), 500)", "04 02 f1 0a 00 69 00", 69),
    # Last: the drive answers at its new id and rate afterwards.
    ("t.configDx45Can(10, 12, tessel.CAN_BAUD_2M, 100)",
     "05 0a 01 0a 00 20 00 0c 00 80 84 1e 00 64 00", 37),
    # The adapter follows the drive to 2M first.
    ("t.configTesselBaudrate('2M') and t.configDx45Can(12, 13, '8M', 0)",
     "05 0a 01 0c 00 20 00 0d 00 00 12 7a 00 00 00", 37),
]

COMMAND_SESSION = """
import json, tessel
results = []
with tessel.Tessel("1M", False) as t:
    assert t.addDx45(10)
    for call in {calls!r}:
        result = eval(call)
        results.append(result.hex() if isinstance(result, bytes) else result)
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def command_session(module_sim: Sim) -> tuple[SimRun, list]:
    run = module_sim.python(COMMAND_SESSION.format(calls=[call for call, _, _ in COMMAND_FRAMES]))
    assert run.returncode == 0, run.stderr
    return run, json.loads(run.stdout.splitlines()[-1])


@pytest.mark.parametrize("index", range(len(COMMAND_FRAMES)),
                         ids=[call for call, _, _ in COMMAND_FRAMES])
def test_drive_command_frame_on_the_wire(command_session: tuple[SimRun, list], index: int) -> None:
    run, results = command_session
    _call, expected, length = COMMAND_FRAMES[index]
    frames = run.wire.requests_of_kind(4, 5)
    assert len(frames) == len(COMMAND_FRAMES)
    assert frames[index][:len(hex_bytes(expected))] == hex_bytes(expected)
    assert len(frames[index]) == length
    assert results[index] not in (False, None), "the virtual drive acknowledged it"


@pytest.mark.parametrize("call", ["t.diagnosticText(10)",
                                  "t.sengGenericFDCanFrame(10, bytes([0x69, 0x00]), 500)"])
def test_answers_are_the_drive_reply(command_session: tuple[SimRun, list], call: str) -> None:
    run, results = command_session
    index = [entry[0] for entry in COMMAND_FRAMES].index(call)
    request_index = run.wire.requests.index(run.wire.requests_of_kind(4, 5)[index])
    reply = run.wire.reply_to(request_index)
    assert reply is not None and reply[:2] == b"\x04\x01"
    answer = reply[2:]
    if call.startswith("t.diagnosticText"):
        assert results[index] == answer.split(b"\x00")[0].decode()
        assert results[index]  # the virtual drive has a text to say
    else:
        assert results[index] == answer.hex()


# ---- update mode, context manager, no adapter -------------------------------

WITH_BLOCK_SESSION = """
import json, time, tessel
with tessel.Tessel("1M", False) as t:
    assert t.addDx45(10)
    drive = t.getDx45FromList(10)
    assert t.begin()
    while t.msgsReceived < 3:
        time.sleep(0.01)
try:
    t.ping()
    refused = False
except ValueError:
    refused = True
print(json.dumps({"closed": t.closed, "refused": refused, "drive": drive.getId()}))
"""


def test_leaving_the_with_block_ends_update_mode_and_closes(sim: Sim) -> None:
    run = sim.python(WITH_BLOCK_SESSION)
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout.splitlines()[-1])
    assert outcome == {"closed": True, "refused": True, "drive": 10}
    kinds = [request[0] for request in run.wire.requests]
    assert 8 in kinds, "the loop ran"
    last_end = len(kinds) - 1 - kinds[::-1].index(7)
    assert 8 not in kinds[last_end:], "no update frame after the end frame"
    assert run.wire.reply_to(last_end) is not None, "the adapter answered the end frame"


NO_ADAPTER_SESSION = """
import tessel
try:
    tessel.Tessel("1M", False)
except tessel.AdapterNotFound as error:
    print(type(error).__name__, isinstance(error, OSError), str(error))
print("still running")
"""


@pytest.mark.parametrize("node", ["0=other", "0=other-product", "0=unopenable", "3=short-alias"])
def test_no_adapter_raises_instead_of_exiting(sim: Sim, node: str) -> None:
    run = sim.python(NO_ADAPTER_SESSION, sim_options=["--node", node, "--drive", "10"])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "AdapterNotFound True [USB] Device not found! Try re-plugging the device!",
        "still running"]
    assert run.wire.requests == [], "nothing was sent"


# A thread that stamps the time every millisecond while it gets to run;
# sessions start it, make their calls, then set `stop` and join it.
TICKER = """
import threading, time
stamps = []
stop = threading.Event()
def tick():
    while not stop.is_set():
        stamps.append(time.monotonic())
        time.sleep(0.001)
ticker = threading.Thread(target=tick)
"""

GIL_SESSION = TICKER + """
import json, tessel
with tessel.Tessel("1M", False) as t:
    ticker.start()
    started = time.monotonic()
    ids = t.ping()
    ended = time.monotonic()
    stop.set()
    ticker.join()
inside = [s for s in stamps if started + 0.1 < s < ended - 0.1]
print(json.dumps({"ids": ids, "waited": ended - started, "ticks_inside": len(inside)}))
"""


def test_other_threads_run_while_a_call_waits_for_the_adapter(sim: Sim) -> None:
    # The adapter holds its answer to the scan for 1.5 s.
    run = sim.python(GIL_SESSION, sim_options=["--drive", "10", "--fault", "1:late=1500"])
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout.splitlines()[-1])
    assert result["ids"] == [10], "the late answer still came"
    assert result["waited"] >= 1.4
    assert result["ticks_inside"] > 0, "another thread ran while ping() waited"


# ---- freshness figures ------------------------------------------------------

# Runs the loop for drives 10 and 11 until both took records, then applies the
# disturbance (when the adapter's own fault plan does not), watches 40 more
# frames go out and reports the figures as JSON.
FRESHNESS_SESSION = """
import json, os, sys, time, tessel
disturbance = sys.argv[1]
def wait(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)
with tessel.Tessel("1M", False) as t:
    assert t.addDx45(10) and t.addDx45(11)
    drives = [t.getDx45FromList(10), t.getDx45FromList(11)]
    assert t.begin()
    if disturbance in ("none", "reset"):
        wait(lambda: all(d.recordsTaken >= 5 for d in drives))
    before = [d.recordsTaken for d in drives]
    if disturbance == "reset":
        # Another program resets the adapter: it forgets the drives and the loop.
        other = os.open("/dev/ttyACM0", os.O_RDWR | os.O_NOCTTY)
        os.write(other, bytes([9, 0]))
        wait(lambda: t.loopFigures().shortReplies >= 3)
        before = [d.recordsTaken for d in drives]
    frames = lambda f: f.framesWritten + f.failedWrites
    start = frames(t.loopFigures())
    wait(lambda: frames(t.loopFigures()) >= start + 40)
    t.end()  # the figures stay until the next begin, and no frame follows
    figures = t.loopFigures()
    print(json.dumps({
        "written": figures.framesWritten, "failed": figures.failedWrites,
        "read": figures.repliesRead, "short": figures.shortReplies,
        "other": figures.otherKindReplies, "received": t.msgsReceived,
        "before": before, "after": [d.recordsTaken for d in drives],
        "age": [None if d.lastRecordTime is None else time.monotonic() - d.lastRecordTime
                for d in drives]}))
"""


@pytest.mark.parametrize("disturbance, faults", [
    ("none", []),
    ("reset", []),
    ("other-kind", ["--fault", "8:other-kind=3:always"]),
    ("silent", ["--fault", "8:silent:always"]),
    ("vanish", ["--fault", "8:vanish"]),
])
def test_freshness_figures_tell_what_reached_the_drives(sim: Sim, disturbance: str,
                                                         faults: list[str]) -> None:
    run = sim.run(["--drive", "10", "--drive", "11", *faults],
                  [sys.executable, "-c", FRESHNESS_SESSION, disturbance])
    assert run.returncode == 0, run.stderr
    # The library's own lines (a failed end frame) may follow the figures.
    figures = json.loads(next(line for line in run.stdout.splitlines() if line.startswith("{")))
    # On a busy machine the adapter may take two frames in one read: count
    # frames by their bytes (1 + 2 * 36 each).
    updates_seen = sum(len(frame) for frame in run.wire.requests_of_kind(8)) // 73
    if disturbance == "none":
        assert figures["failed"] == figures["short"] == figures["other"] == 0
        assert figures["after"][0] >= figures["before"][0] + 10
        assert figures["after"] == [figures["read"]] * 2 == [figures["received"]] * 2
        assert all(age < 1.0 for age in figures["age"])
    elif disturbance == "reset":
        # Every reply since is the refusal `08 00`: read, short, and no drive's.
        assert figures["short"] >= 10
        assert figures["after"] == figures["before"]
    elif disturbance == "other-kind":
        assert figures["other"] >= 10 and figures["read"] == figures["received"] == 0
        assert figures["after"] == [0, 0] and figures["age"] == [None, None]
    elif disturbance == "silent":
        assert figures["read"] == figures["other"] == 0 and figures["written"] >= 40
        assert figures["after"] == [0, 0]
    else:  # vanish: the first update frame reached an adapter that then went away
        assert figures["failed"] >= 30 and figures["written"] <= updates_seen
        assert figures["after"] == [0, 0]
    if disturbance in ("none", "other-kind", "silent"):
        # (The reset adapter frames the rest of each frame as a request of its own.)
        assert figures["written"] == updates_seen


ERRNO_SESSION = """
import errno, tessel
try:
    tessel.Tessel("1M", False)
except tessel.AdapterNotFound as error:
    print(errno.errorcode[error.errno])
"""


@pytest.mark.parametrize("sim_options, unprivileged, name", [
    (["--node", "0=other"], False, "ENODEV"),
    (["--drive", "10"], True, "EACCES"),
])
def test_adapter_not_found_carries_an_errno(sim: Sim, module_for_anyone: Path,
                                            sim_options: list[str], unprivileged: bool,
                                            name: str) -> None:
    # An unprivileged user may not open the adapter's node (root's, mode 0620).
    user = ["env", f"PYTHONPATH={module_for_anyone}", "setpriv", "--reuid=65534",
            "--regid=65534", "--clear-groups"] if unprivileged else []
    run = sim.run(sim_options, [*user, sys.executable, "-c", ERRNO_SESSION])
    assert (run.returncode, run.stdout) == (0, f"{name}\n"), run.stderr


def test_version_is_the_project_version() -> None:
    project = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    assert f"project(ORV_CAN_Flasher VERSION {tessel.__version__} " in project


# Every call that waits for the adapter, in an order one session can make
# them; the adapter answers each kind late (within the call's time-out, but
# for the end frame, whose unanswered waits are waits all the same). begin()
# waits 10 ms at most, too short to tell reliably: it is timed with end().
WAITING_CALLS = [
    "tessel.Tessel('1M', False)",
    "t.reset()",
    "t.configTesselBaudrate('1M')",
    "t.addDx45(10)",
    "t.sengGenericFDCanFrame(10, bytes([0x69, 0x00]), 200)",
    "t.configDx45Blink(10)",
    "t.controlDx45Enable(10, True)",
    "t.controlDx45Enable(t.getDx45FromList(10), True)",
    "t.controlDx45Mode(10, tessel.VELOCITY)",
    "t.controlDx45SetEncoderZero(t.getDx45FromList(10))",
    "t.configDx45SetCurrentLimit(10, 2.5)",
    "t.configDx45Save(10)",
    "t.setupDx45Diagnostic(10)",
    "t.diagnosticText(10)",
    "t.setupDx45Calibration(10)",
    "t.configDx45Can(10, 10, '1M', 0)",
    "t.begin() and t.end()",
    "t.close()",
]
LATE_KINDS = ["2:late=30:always", "3:late=30:always", "4:late=30:always", "5:late=30:always",
              "7:late=30:always", "9:late=30:always"]

# With a switch interval longer than the session, the main thread gives the
# interpreter lock up only when a call releases it; the ticker, waiting for
# it, then stamps the time at once. A stamp between a call's start and end
# is another thread having run while the call waited.
WAITING_SESSION = TICKER + """
import json, sys, tessel
sys.setswitchinterval(100)
ticker.start()
windows = []
t = None
for call in {calls!r}:
    started = time.monotonic()
    result = eval(call)
    windows.append((started, time.monotonic()))
    t = result if t is None else t
stop.set()
ticker.join()
print(json.dumps([[end - start, sum(start < s < end for s in stamps)] for start, end in windows]))
"""


@pytest.fixture(scope="module")
def waiting_session(module_sim: Sim) -> list:
    options = ["--drive", "10"]
    for rule in LATE_KINDS:
        options += ["--fault", rule]
    run = module_sim.python(WAITING_SESSION.format(calls=WAITING_CALLS), sim_options=options)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


@pytest.mark.parametrize("index", range(len(WAITING_CALLS)), ids=WAITING_CALLS)
def test_other_threads_run_while_each_call_waits(waiting_session: list, index: int) -> None:
    waited, stamps_inside = waiting_session[index]
    assert waited >= 0.005, "the call waited for the adapter"
    assert stamps_inside > 0, f"no other thread ran during {waited * 1000:.1f} ms"


LOGGING_SESSION = """
import json, logging, sys, tessel
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])
logger = logging.getLogger("tessel")
logger.addHandler(Keep())
logger.setLevel(logging.INFO)
with tessel.Tessel("1M", False) as t:
    assert t.ping() == [10]
tessel.flush_library_lines()
print(json.dumps(records))
tessel.library_output_to_stdout()
with tessel.Tessel("1M", False) as t:
    pass
"""


def test_library_lines_go_to_the_logger_unless_asked_otherwise(sim: Sim) -> None:
    run = sim.python(LOGGING_SESSION)
    assert run.returncode == 0, run.stderr
    logged_line, *after = run.stdout.splitlines()
    logged = json.loads(logged_line)
    assert ["tessel", "INFO", "[TESSEL] Tessel library version: v2.1"] in logged
    assert all(name == "tessel" and text.startswith(("[TESSEL]", "[USB]", "Could not"))
               for name, _level, text in logged)
    # Asked for standard output, the second Tessel's lines come there.
    assert after[0] == "[TESSEL] Tessel library version: v2.1"


# Lines reach the logger by themselves: those of a call by the time it returns,
# in whatever thread made it; those of the loop's threads while the main thread
# runs Python. Dropping the adapter, a call that keeps the interpreter lock, waits
# for the loop's threads while they print (the adapter gone, every cycle).
LOOP_LINES_SESSION = """
import json, logging, sys, threading, time, tessel
FAILED = "[USB] Writing to USB Device failed. Device Unavailable!"
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.threadName, record.getMessage()])
logger = logging.getLogger("tessel")
logger.addHandler(Keep())
logger.setLevel(logging.INFO)
t = tessel.Tessel("1M", True)
assert t.reset()
after_reset = records[-1][1]
seen_by_scanner = []
def scan():
    assert t.ping() == [10]
    seen_by_scanner.extend(text for _, text in records)
scanner = threading.Thread(target=scan, name="scanner")
scanner.start()
scanner.join()
assert t.addDx45(10) and t.begin()
deadline = time.monotonic() + 30
while sum(text == FAILED for _, text in records) < 3 and time.monotonic() < deadline:
    time.sleep(0.01)
loop_lines = sum(text == FAILED for _, text in records)
# From here the main thread keeps the interpreter lock: the transmitter prints
# while it spins (ten cycles), and while the destructor waits for it.
sys.setswitchinterval(1000)
busy_until = time.monotonic() + 0.1
while time.monotonic() < busy_until:
    pass
del t
tessel.flush_library_lines()
print(json.dumps({"after_reset": after_reset, "scanner": seen_by_scanner, "loop_lines": loop_lines,
                  "last": records[-1][1]}))
"""


def test_library_lines_reach_the_logger_without_a_flush_and_without_a_deadlock(sim: Sim) -> None:
    # The adapter goes away at the first update frame: the loop's transmitter
    # then prints a line for every frame it cannot write.
    run = sim.python(LOOP_LINES_SESSION, sim_options=["--drive", "10", "--fault", "8:vanish"])
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.splitlines()[-1])
    assert seen["after_reset"] == "[TESSEL] Reset successfull!"
    # Logged by the time the call returned in its thread, the main thread
    # waiting for that thread meanwhile.
    assert seen["scanner"][-3:] == ["[TESSEL] Starting pinging drives...", "[TESSEL] Found drives.",
                                    "[TESSEL] 1: ID = 10 (0xa)"]
    assert seen["loop_lines"] >= 3
    assert seen["last"] == "[TESSEL] Ending auto update loop mode"


RECORDER_SESSION = """
import json, time, tessel
with tessel.Tessel("1M", False) as t:
    for drive_id in (10, 11):
        t.add_drive(drive_id)
        t.set_drive_mode(drive_id, tessel.VELOCITY)
        t.enable_drive(drive_id)
        t.drive(drive_id).set_targets(0.0, 0.5 * drive_id, 0.0)
    t.begin_update()
    recorder = tessel.UpdateReplyRecorder(t)
    before = time.monotonic_ns()
    recorder.start()
    after = time.monotonic_ns()
    deadline = time.monotonic() + 10
    while recorder.fresh_rows.get(10, 0) < 20 or recorder.fresh_rows.get(11, 0) < 20:
        if time.monotonic() > deadline:
            raise SystemExit(f"rows after 10 s: {recorder.fresh_rows}")
        time.sleep(0.01)
    t.end_update()  # no reply after this, so each drive's newest record is its last row's
    recorder.stop()
    rows = recorder.take()
    last_ns = {d.id: d.last_record_ns for d in t.drives}
    for drive_id in (10, 11):
        t.disable_drive(drive_id)
print(json.dumps({
    "types": sorted({type(row).__name__ for row in rows}),
    "named": [row.as_dict() for row in rows],
    "tuples": [list(row) for row in rows],
    "same": all(row == tuple(row) and tuple(row) == row and list(row[:]) == list(row)
                and [row[i] for i in range(9)] == [getattr(row, f) for f in row.FIELDS]
                for row in rows),
    "window": [before, after], "last_ns": last_ns}))
"""


def test_recorded_rows_are_named_replies_timed_by_the_receiver(sim: Sim) -> None:
    run = sim.python(RECORDER_SESSION, sim_options=["--drive", "10", "--drive", "11"])
    assert run.returncode == 0, run.stderr
    taken = json.loads(run.stdout.splitlines()[-1])
    assert taken["types"] == ["ReplyRow"] and taken["same"]
    rows = taken["named"]
    assert [list(row.values()) for row in rows] == taken["tuples"]
    assert list(rows[0]) == ["time_s", "drive_id", "position", "velocity", "torque", "status_word",
                             "position_target", "velocity_target", "torque_target"]
    for drive_id in (10, 11):
        mine = [row for row in rows if row["drive_id"] == drive_id]
        assert len(mine) >= 20
        # Values the virtual drive sent, with the targets it was given.
        sent = reply_positions(run.wire, drive_id)
        assert all(row["position"] in sent for row in mine)
        assert {row["velocity_target"] for row in mine} == {0.5 * drive_id}
        assert {row["status_word"] for row in mine} == {0x0001 | (int(tessel.VELOCITY) << 8)}
        times = [row["time_s"] for row in mine]
        assert times == sorted(times) and times[0] >= 0
        # The last row's time is the library's time of that reply (the drive's
        # newest record), counted from start() on the same clock.
        before, after = taken["window"]
        received_ns = taken["last_ns"][str(drive_id)]
        assert received_ns - after - 1000 <= times[-1] * 1e9 <= received_ns - before + 1000


# Scripts written against the C++ names: each resolves on the public class
# and on an instance, answers as before, and warns once, naming its PEP 8 form.
MIRROR_SESSION = """
import json, warnings, tessel
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    with tessel.Tessel("1M", False) as t:
        answers = {"ping": t.ping(), "again": t.ping(), "addDx45": t.addDx45(10),
                   "getId": t.getDx45FromList(10).getId(), "canId": t.dx45s[0].canId,
                   "framesWritten": t.loopFigures().framesWritten,
                   "class": tessel.Tessel.controlDx45Enable(t, 10, False),
                   "module": isinstance(tessel.getTimestamp(), int),
                   "enum": tessel.Dx45Mode_E.VELOCITY == tessel.DriveMode.VELOCITY}
print(json.dumps({"answers": answers,
                  "warned": [[str(w.message), w.category.__name__, w.filename] for w in caught]}))
"""


def test_cpp_names_still_answer_and_warn_once_each(sim: Sim) -> None:
    run = sim.python(MIRROR_SESSION)
    assert run.returncode == 0, run.stderr
    session = json.loads(run.stdout.splitlines()[-1])
    assert session["answers"] == {"ping": [10], "again": [10], "addDx45": True, "getId": 10, "canId": 10,
                                  "framesWritten": 0, "class": True, "module": True, "enum": True}
    warned = {message.split(" ")[0]: (message, category, filename)
              for message, category, filename in session["warned"]}
    assert len(warned) == len(session["warned"]), "each name warns once"
    assert set(warned) == {"tessel.Tessel.ping", "tessel.Tessel.addDx45", "tessel.Tessel.getDx45FromList",
                           "tessel.Dx45.getId", "tessel.Tessel.dx45s", "tessel.Dx45.canId",
                           "tessel.Tessel.loopFigures", "tessel.UpdateLoopFigures.framesWritten",
                           "tessel.Tessel.controlDx45Enable", "tessel.getTimestamp", "tessel.Dx45Mode_E"}
    assert all(category == "DeprecationWarning" and filename == "<string>"
               for _message, category, filename in warned.values()), "warned at the script's own line"
    assert "use tessel.Tessel.scan" in warned["tessel.Tessel.ping"][0]
    assert "use tessel.Tessel.enable_drive or tessel.Tessel.disable_drive" in \
        warned["tessel.Tessel.controlDx45Enable"][0]
    assert "use tessel.timestamp_ms" in warned["tessel.getTimestamp"][0]
    # What the C++ names sent: the scans, the registration and the disable.
    assert len(run.wire.requests_of_kind(1)) == 2
    assert run.wire.requests_of_kind(3) == [hex_bytes("03 0a 00")]
    [disable] = run.wire.requests_of_kind(4)
    assert disable[5:8] == hex_bytes("01 00 00")
