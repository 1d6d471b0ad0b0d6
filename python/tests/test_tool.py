"""The `tessel` drive tool end to end, each run under a virtual adapter of its
own: its exit statuses, its standard output (results only), the frames it
made the adapter see, and a clean end of the update mode however it stops."""

from __future__ import annotations

import csv
import json
import math
import os
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
from tessel.freshness import Freshness

from conftest import Sim, Wire, child_of, hex_bytes

DRIVE_10_ENABLE = "04 03 01 0a 00 01 00 01"
DRIVE_10_DISABLE = "04 03 01 0a 00 01 00 00"
NO_ANSWER = "the drive refused or did not answer"


def run_tool_without_adapter(arguments: list[str], cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tessel", *arguments], capture_output=True,
                          text=True, cwd=cwd, timeout=60)


@pytest.mark.parametrize("options", [[], ["--verbose"], ["--baud", "2M"]])
def test_scan_prints_one_id_a_line(sim: Sim, options: list[str]) -> None:
    rate = "2" if "2M" in options else "1"
    run = sim.tool(["scan", *options],
                   sim_options=["--drive", f"10:rate={rate}", "--drive", f"11:rate={rate}"])
    assert run.returncode == 0, run.stderr
    assert run.stdout == "10\n11\n"
    assert run.wire.requests_of_kind(2)[-1] == bytes([2, int(rate)])
    # The library's own lines go to standard error, never to the results;
    # its announcement of the adapter it opens only with --verbose.
    for line in ("[TESSEL] Tessel library version: v2.1", "[TESSEL] Tessel ready.",
                 "setserial"):
        assert (line in run.stderr) == ("--verbose" in options), (line, run.stderr)


def test_scan_of_an_empty_bus_fails(sim: Sim) -> None:
    run = sim.tool(["scan"], sim_options=[])
    assert (run.returncode, run.stdout) == (1, "")
    assert run.wire.requests_of_kind(1) == [bytes([1, 0])]


@pytest.mark.parametrize("arguments, frame", [
    (["blink", "10"], "04 02 01 0a 00 00 00"),
    (["enable", "10"], DRIVE_10_ENABLE),
    (["disable", "10"], DRIVE_10_DISABLE),
    (["mode", "10", "torque"], "04 03 01 0a 00 02 00 03"),
    (["zero", "10"], "04 02 01 0a 00 03 00"),
    (["current-limit", "10", "1.5"], "04 06 01 0a 00 04 00" + struct.pack("<f", 1.5).hex()),
    (["save", "10"], "04 02 01 0a 00 21 00"),
    (["calibrate", "10"], "04 02 01 0a 00 70 00"),
    (["set-can", "10", "--new-id", "12", "--new-baud", "2M", "--watchdog", "250"],
     "05 0a 01 0a 00 20 00 0c 00 80 84 1e 00 fa 00"),
])
def test_drive_command_sends_its_frame(sim: Sim, arguments: list[str], frame: str) -> None:
    run = sim.tool(arguments)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    sent = run.wire.requests_of_kind(4, 5)
    assert len(sent) == 1 and sent[0].startswith(hex_bytes(frame))


def test_set_can_warns_where_the_drive_answers_afterwards(sim: Sim) -> None:
    tool = f"{sys.executable} -m tessel"
    set_can = f"{tool} set-can 10 --new-id 12 --new-baud 2M --watchdog 0"
    run = sim.run(["--drive", "10"], ["/bin/sh", "-c", f"{set_can} && {tool} scan --baud 2M"])
    assert run.returncode == 0, run.stderr
    assert "warning: after this command drive 10 answers at id 12 and 2M only" in run.stderr
    # And so it does: a scan at the new rate finds it there.
    assert run.stdout == "12\n"


@pytest.mark.parametrize("arguments, failure, words", [
    (["blink", "10"], "0x00/status0", "drive 10: blinking failed"),
    (["save", "10"], "0x21/silent", "drive 10: saving the configuration in flash failed"),
    (["mode", "10", "position"], "0x02/status0", "drive 10: setting the control mode failed"),
    (["diag", "10"], "0x69/silent", "drive 10: diagnostic failed"),
])
def test_refused_or_silent_drive_exits_1_naming_it(sim: Sim, arguments: list[str],
                                                   failure: str, words: str) -> None:
    run = sim.tool(arguments, sim_options=["--drive", f"10:cmd-fail={failure}"])
    assert (run.returncode, run.stdout) == (1, "")
    assert words in run.stderr


def test_diag_prints_the_drive_text_alone(sim: Sim) -> None:
    run = sim.tool(["diag", "10"])
    assert run.returncode == 0, run.stderr
    request = run.wire.requests.index(run.wire.requests_of_kind(4)[0])
    reply = run.wire.reply_to(request)
    assert reply is not None, "the drive answered"
    said = reply[2:].split(b"\x00")[0].decode()
    assert said and run.stdout == said + "\n"


def test_no_adapter_exits_3(sim: Sim) -> None:
    run = sim.tool(["blink", "10"], sim_options=["--node", "0=other"])
    assert (run.returncode, run.stdout) == (3, "")
    assert "[USB] Device not found! Try re-plugging the device!" in run.stderr


@pytest.mark.parametrize("arguments", [
    [],
    ["blink"],
    ["blink", "2048"],
    ["blink", "ten"],
    ["scan", "--baud", "3M"],
    ["mode", "10", "fast"],
    ["set-can", "10", "--new-id", "12", "--new-baud", "2M"],
    ["set-can", "10", "--new-id", "12", "--new-baud", "2M", "--watchdog", "70000"],
    ["record", "10", "--out", "run.csv"],
    ["monitor", "10", "--seconds", "0"],
    ["monitor", "10", "--position", "11=1.0"],
    ["view", "10", "--port", "65536"],
    ["view", "10", "--seconds", "0"],
    pytest.param(["plot", "missing.csv", "--out", "run.png"], id="plot"),
])
def test_wrong_usage_exits_2(tmp_path: Path, arguments: list[str]) -> None:
    done = run_tool_without_adapter(arguments, tmp_path)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr


def update_records(frame: bytes) -> list[bytes]:
    return [frame[1 + 36 * i:1 + 36 * (i + 1)] for i in range((len(frame) - 1) // 36)]


def test_monitor_is_read_only(sim: Sim) -> None:
    run = sim.tool(["monitor", "10", "--seconds", "1", "--stale-after", "10"])
    assert run.returncode == 0, run.stderr
    assert run.wire.requests_of_kind(4, 5) == [], "no drive command"
    frames = run.wire.requests_of_kind(8)
    assert frames, "the loop ran"
    # Every cycle carried drive 10's idle record: no mode, no target.
    records = {record[:5] for frame in frames for record in update_records(frame)}
    assert records == {hex_bytes("0a 00 02 05 00")}
    rows = [line.split() for line in run.stdout.splitlines()[1:]]
    assert rows and all(row[1] == "10" for row in rows)


def test_ctrl_c_in_monitor_ends_the_update_mode(sim: Sim) -> None:
    argv, record = sim.command(["--drive", "10"],
                               [sys.executable, "-m", "tessel", "monitor", "10", "--enable",
                                "--stale-after", "10"])
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as running:
        assert running.stdout is not None
        header = running.stdout.readline()
        first_row = running.stdout.readline()  # the loop runs and a table was shown
        assert "position" in header and first_row.split()[1] == "10", (header, first_row)
        tool = child_of(running.pid)
        os.killpg(tool, signal.SIGINT)  # what Ctrl-C in a terminal does to the foreground group
        _rest, errors = running.communicate(timeout=60)
    assert running.returncode == 130, errors
    assert errors.endswith("tessel: interrupted; drive 10 disabled\n"), errors
    requests = Wire.read(record).requests
    kinds = [request[0] for request in requests]
    assert kinds.count(7) == 1, "one end frame"
    end = kinds.index(7)
    assert 8 in kinds[:end] and 8 not in kinds[end:], "update frames stopped before the end frame"
    # The drive the tool enabled is disabled once the loop has ended, and its
    # watchdog, armed for the run, is off again.
    after_end = requests[end + 1:]
    assert len(after_end) == 2 and after_end[0].startswith(hex_bytes(DRIVE_10_DISABLE))
    assert after_end[1][:15] == can_config(10, 1, 0)


def reply_positions(wire: Wire, drive_id: int) -> set[float]:
    positions = set()
    for direction, data in wire.events:
        if direction == "<" and data[:1] == b"\x08":
            for record in update_records(data):
                if int.from_bytes(record[:2], "little") == drive_id and record[3] == 0xA0:
                    positions.add(struct.unpack_from("<f", record, 7)[0])
    return positions


@pytest.fixture(scope="module")
def recording(module_sim: Sim, tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Wire, str]:
    out = tmp_path_factory.mktemp("record") / "run.csv"
    run = module_sim.tool(["record", "10", "11", "--seconds", "1", "--stale-after", "10",
                           "--out", str(out), "--enable",
                           "--mode", "position", "--position", "1.5", "--position", "11=-1"],
                          sim_options=["--drive", "10", "--drive", "11"])
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    return out, run.wire, run.stderr


def test_record_writes_what_the_drives_answered(recording: tuple[Path, Wire, str]) -> None:
    out, wire, _stderr = recording
    with out.open(newline="") as source:
        rows = list(csv.DictReader(source))
    for drive_id, direction in ((10, 1), (11, -1)):
        mine = [row for row in rows if int(row["drive_id"]) == drive_id]
        answered = reply_positions(wire, drive_id)
        assert len(mine) >= 10
        # Every row is a reading of a reply the virtual drive sent, in time order.
        assert all(any(math.isclose(float(row["position"]), p, rel_tol=1e-5, abs_tol=1e-6)
                       for p in answered) for row in mine)
        times = [float(row["time_s"]) for row in mine]
        assert times == sorted(times)
        # Each drive moved towards its own target, as it reported.
        assert direction * (float(mine[-1]["position"]) - float(mine[0]["position"])) > 0.5
        assert mine[-1]["status_word"] == "0x0101"


# The tool, whose recorder goes on taking rows after the run's last periodic
# write: it is stopped only once the loop has read a few more replies.
RECORDER_STOPPED_LATE = """
import sys, time, tessel
from tessel import cli

class StoppedLate(tessel.UpdateReplyRecorder):
    def __init__(self, adapter):
        super().__init__(adapter)
        self.adapter = adapter

    def stop(self):
        wanted = self.adapter.loopFigures().repliesRead + 5
        while self.adapter.loopFigures().repliesRead < wanted:
            time.sleep(0.005)
        super().stop()

tessel.UpdateReplyRecorder = StoppedLate
sys.exit(cli.main(sys.argv[1:]))
"""


def test_record_writes_the_rows_taken_after_its_last_periodic_write(sim: Sim,
                                                                    tmp_path: Path) -> None:
    out = tmp_path / "run.csv"
    run = sim.run(["--drive", "10", "--drive", "11"],
                  [sys.executable, "-c", RECORDER_STOPPED_LATE, "record", "10", "11",
                   "--seconds", "0.3", "--stale-after", "10", "--out", str(out)])
    assert run.returncode == 0, run.stderr
    with out.open(newline="") as source:
        rows = list(csv.DictReader(source))
    written = {drive_id: sum(int(row["drive_id"]) == drive_id for row in rows)
               for drive_id in (10, 11)}
    # The file holds as many rows as the tool says it recorded, each one of a
    # reply the virtual adapter sent.
    assert run.stderr.splitlines()[-1].endswith(
        f": drive 10 {written[10]}, drive 11 {written[11]}"), run.stderr
    for drive_id in (10, 11):
        assert 5 <= written[drive_id] <= len(reply_readings(run.wire, drive_id))


def reply_readings(wire: Wire, drive_id: int) -> list[dict[str, float]]:
    """Each response record the virtual adapter sent for the drive, by CSV column."""
    readings = []
    for direction, data in wire.events:
        if direction == "<" and data[:1] == b"\x08":
            readings += [reading_of(record) for record in update_records(data)
                         if is_response_of(record, drive_id)]
    return readings


def is_response_of(record: bytes, drive_id: int) -> bool:
    return int.from_bytes(record[:2], "little") == drive_id and record[3] == 0xA0


def reading_of(record: bytes) -> dict[str, float]:
    """A response record's measured values and status word, by CSV column."""
    status, = struct.unpack_from("<H", record, 4)
    position, velocity, torque = struct.unpack_from("<fff", record, 7)
    return {"position": position, "velocity": velocity, "torque": torque, "status_word": status}


def test_record_columns_hold_what_one_reply_said(recording: tuple[Path, Wire, str]) -> None:
    out, wire, _stderr = recording
    with out.open(newline="") as source:
        rows = list(csv.DictReader(source))
    for drive_id in (10, 11):
        sent = reply_readings(wire, drive_id)
        mine = [row for row in rows if int(row["drive_id"]) == drive_id]
        # Columns told apart: the drive reported velocities and torques that differ.
        assert any(not math.isclose(r["velocity"], r["torque"], abs_tol=1e-6) for r in sent)

        def same(row: dict[str, str], reading: dict[str, float]) -> bool:
            return int(row["status_word"], 16) == reading["status_word"] and all(
                math.isclose(float(row[column]), reading[column], rel_tol=1e-5, abs_tol=1e-6)
                for column in ("position", "velocity", "torque"))

        for row in mine:
            assert any(same(row, reading) for reading in sent), f"drive {drive_id}: {row}"


def test_record_enables_only_for_the_run(recording: tuple[Path, Wire, str]) -> None:
    _out, wire, _stderr = recording
    requests = wire.requests
    kinds = [request[0] for request in requests]
    begin, end = kinds.index(6), kinds.index(7)
    commands_before = [r for r in requests[:begin] if r[0] == 4]
    commands_after = [r for r in requests[end:] if r[0] == 4]
    assert any(r.startswith(hex_bytes(DRIVE_10_ENABLE)) for r in commands_before)
    assert any(r.startswith(hex_bytes(DRIVE_10_DISABLE)) for r in commands_after)


def test_plot_draws_the_recording(recording: tuple[Path, Wire, str], tmp_path: Path) -> None:
    out, _wire, _stderr = recording
    picture = tmp_path / "run.png"
    done = run_tool_without_adapter(["plot", str(out), "--out", str(picture)], tmp_path)
    assert (done.returncode, done.stdout) == (0, ""), done.stderr
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_leaves_out_a_last_row_cut_short(recording: tuple[Path, Wire, str],
                                             tmp_path: Path) -> None:
    from tessel import recording as schema

    whole = recording[0].read_text()
    rows = len(whole.splitlines()) - 1
    killed = tmp_path / "killed.csv"
    killed.write_text(whole[:-3])  # as if killed inside the last row's last number
    done = run_tool_without_adapter(["plot", str(killed), "--out", str(tmp_path / "run.png")],
                                    tmp_path)
    assert (done.returncode, done.stdout) == (0, ""), done.stderr
    assert done.stderr.startswith(f"tessel: plotted {rows - 1} rows of drives 10, 11 to ")
    assert done.stderr.endswith(" (not its last line, which was cut short)\n")
    assert schema.read_recording(killed) == {
        drive_id: drive_rows[:-1] if drive_id == int(whole.splitlines()[-1].split(",")[1])
        else drive_rows for drive_id, drive_rows in schema.read_recording(recording[0]).items()}


def test_plot_has_a_panel_per_quantity_and_a_line_per_drive(
        recording: tuple[Path, Wire, str]) -> None:
    from tessel import plot
    from tessel.recording import read_recording

    out, _wire, _stderr = recording
    drives = read_recording(out)
    figure = plot.figure_of(drives)
    axes = figure.get_axes()
    labels = [panel.get_ylabel().split("\n")[0] for panel in axes]
    assert labels == ["position", "velocity", "torque", "status word"]
    for panel, (column, _label) in zip(axes, plot.PANELS):
        lines = {line.get_label(): line for line in panel.get_lines()}
        with_targets = column != "status_word"
        assert sorted(lines) == (["drive 10", "drive 10 target", "drive 11", "drive 11 target"]
                                 if with_targets else ["drive 10", "drive 11"])
        for drive_id, rows in drives.items():
            measured = lines[f"drive {drive_id}"]
            assert list(measured.get_ydata()) == [getattr(row, column) for row in rows]
            if with_targets:
                # Dashed, in the drive's colour, and wider: visible where they coincide.
                target = lines[f"drive {drive_id} target"]
                assert list(target.get_ydata()) == [getattr(row, f"{column}_target")
                                                    for row in rows]
                assert target.get_linestyle() == "--" and target.get_color() == measured.get_color()
                assert target.get_linewidth() > measured.get_linewidth()
    assert axes[-1].get_xlabel().startswith("time")


def test_record_writes_the_targets_it_sent(recording: tuple[Path, Wire, str]) -> None:
    out, wire, _stderr = recording
    with out.open(newline="") as source:
        rows = list(csv.DictReader(source))
    for drive_id, position in ((10, 1.5), (11, -1.0)):
        mine = [row for row in rows if int(row["drive_id"]) == drive_id]
        assert mine and {(float(row["position_target"]), float(row["velocity_target"]),
                          float(row["torque_target"])) for row in mine} == {(position, 0.0, 0.0)}
        # The position target the drive's motion records carried (payload bytes 6-9).
        sent = {struct.unpack_from("<f", record, 9)[0]
                for frame in wire.requests_of_kind(8) for record in update_records(frame)
                if int.from_bytes(record[:2], "little") == drive_id and record[3] == 0x14}
        assert sent == {position}


# ---- drives left safe, stale and gone ends ----------------------------------

# What the virtual drives hold, read by a session of its own through a short
# update loop: each one's status word and the records it took, by id.
READ_DRIVES = """
import time, tessel
def read_drives(ids):
    with tessel.Tessel("1M", False) as t:
        for drive_id in ids:
            assert t.addDx45(drive_id)
        assert t.begin()
        deadline = time.monotonic() + 10
        while any(d.recordsTaken == 0 for d in t.dx45s) and time.monotonic() < deadline:
            time.sleep(0.01)
        held = {d.getId(): [d.getStatusWord(), d.recordsTaken] for d in t.dx45s}
        t.end()
    return held
"""

# Runs the tool under the same virtual adapter, disturbs it once its first row
# is out (a signal to the tool, its terminal hanging up, or another program
# resetting the adapter), and then reads what the virtual drives hold: each
# one's status word, from a short update loop of its own. Prints one JSON line.
# Arguments: the tool's arguments (JSON), the disturbance and, optionally, the
# command that runs the tool (JSON; python3 -m tessel when not given).
WAYS_OUT_DRIVER = READ_DRIVES + """
import fcntl, json, os, pty, signal, subprocess, sys, termios
arguments, disturbance = json.loads(sys.argv[1]), sys.argv[2]
tool_command = json.loads(sys.argv[3]) if len(sys.argv) > 3 else [sys.executable, "-m", "tessel"]
if disturbance == "hang-up":
    # The tool's own terminal, as an SSH session gives it: it leads the
    # session, and the terminal is its controlling one.
    terminal, line = pty.openpty()
    tool = subprocess.Popen([*tool_command, *arguments], stdin=line, stdout=line,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(line)
    shown = b""
    while shown.count(b"0x0") < 2:  # the table, with both drives' status words
        shown += os.read(terminal, 4096)
    os.close(terminal)  # the session ends: the kernel hangs the terminal up
else:
    tool = subprocess.Popen([*tool_command, *arguments],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
if disturbance not in ("none", "hang-up"):
    tool.stdout.readline(); tool.stdout.readline()  # the header and a first row
    if disturbance == "reset":
        other = os.open("/dev/ttyACM0", os.O_RDWR | os.O_NOCTTY)
        os.write(other, bytes([9, 0]))
    else:
        tool.send_signal(getattr(signal, disturbance))
out, errors = tool.communicate(timeout=60)
if disturbance == "SIGKILL":
    time.sleep(0.2)  # the bus silent for twice the drives' watchdog
print(json.dumps({"status": tool.returncode, "stderr": errors, "held": read_drives((10, 11))}))
"""

# The tool, pressed Ctrl-C at again as its clean-up begins: the second SIGINT
# reaches it as it starts to end the update mode.
CTRL_C_AGAIN_IN_CLEAN_UP = """
import signal, sys, tessel
from tessel import cli
def end_after_another_ctrl_c(adapter, end=tessel.Tessel.end_update):
    signal.raise_signal(signal.SIGINT)
    return end(adapter)
tessel.Tessel.end_update = end_after_another_ctrl_c
sys.exit(cli.main(sys.argv[1:]))
"""

MONITOR_BOTH_ENABLED = ["monitor", "10", "11", "--enable", "--mode", "position"]
# A busy machine must not end these runs as stale; the reset ends one on purpose.
PATIENT = ["--stale-after", "10"]


@pytest.mark.parametrize("way_out, arguments, drive_options, disturbance, status", [
    ("success", [*MONITOR_BOTH_ENABLED, *PATIENT, "--seconds", "0.5"], [], "none", 0),
    ("a later drive refuses its mode", MONITOR_BOTH_ENABLED, ["11:cmd-fail=0x02/status0"],
     "none", 1),
    ("Ctrl-C", [*MONITOR_BOTH_ENABLED, *PATIENT], [], "SIGINT", 130),
    ("Ctrl-C, and again during the clean-up", [*MONITOR_BOTH_ENABLED, *PATIENT], [],
     "SIGINT twice", 130),
    # The run over, a first Ctrl-C as it cleans up; no watchdog to stop the drives instead.
    ("Ctrl-C as a run that ended by itself cleans up",
     [*MONITOR_BOTH_ENABLED, *PATIENT, "--seconds", "0.5", "--no-watchdog"], [],
     "SIGINT in the clean-up", 130),
    ("SIGTERM", [*MONITOR_BOTH_ENABLED, *PATIENT], [], "SIGTERM", 130),
    ("SIGHUP", [*MONITOR_BOTH_ENABLED, *PATIENT], [], "SIGHUP", 130),
    ("SIGQUIT", [*MONITOR_BOTH_ENABLED, *PATIENT], [], "SIGQUIT", 130),
    ("its terminal hangs up", [*MONITOR_BOTH_ENABLED, *PATIENT], [], "hang-up", 130),
    ("SIGHUP to a recording", ["record", "10", "11", "--seconds", "60", "--out", "-", "--enable",
                               "--mode", "position", *PATIENT], [], "SIGHUP", 130),
    ("stale: another program reset the adapter", MONITOR_BOTH_ENABLED, [], "reset", 1),
    # Killed outright, the tool sends nothing more: the drives stop by themselves.
    ("SIGKILL: the drives' own watchdog",
     [*MONITOR_BOTH_ENABLED, *PATIENT, "--watchdog", "100"], [], "SIGKILL", -9),
])
def test_every_way_out_leaves_the_drives_disabled(sim: Sim, way_out: str, arguments: list[str],
                                                  drive_options: list[str], disturbance: str,
                                                  status: int) -> None:
    drives = ["--drive", "10", "--drive", "11"]
    if drive_options:
        drives = ["--drive", "10", "--drive", f"11:{drive_options[0].split(':', 1)[1]}"]
    tool_command = [sys.executable, "-m", "tessel"]
    if disturbance == "SIGINT twice":
        tool_command, disturbance = [sys.executable, "-c", CTRL_C_AGAIN_IN_CLEAN_UP], "SIGINT"
    if disturbance == "SIGINT in the clean-up":
        tool_command, disturbance = [sys.executable, "-c", CTRL_C_AGAIN_IN_CLEAN_UP], "none"
    run = sim.run(drives, [sys.executable, "-c", WAYS_OUT_DRIVER, json.dumps(arguments),
                           disturbance, json.dumps(tool_command)])
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout.splitlines()[-1])
    assert outcome["status"] == status, outcome["stderr"]
    # Drive 10 was enabled on every way; drive 11 on those where it took its mode.
    held = outcome["held"]
    assert sorted(held) == ["10", "11"] and all(taken > 0 for _word, taken in held.values())
    enabled = [drive_id for drive_id, (word, _taken) in held.items() if word & 1]
    assert enabled == [], (way_out, outcome)
    assert any(request.startswith(hex_bytes(DRIVE_10_ENABLE)) for request in run.wire.requests)
    if disturbance == "SIGKILL":
        assert not any(request.startswith(hex_bytes(DRIVE_10_DISABLE))
                       for request in run.wire.requests), "the tool disabled nothing"
    if status == 130:
        # A stop signal ends every loop command alike: it says what it disabled.
        assert outcome["stderr"].endswith("tessel: interrupted; drives 10, 11 disabled\n"), \
            outcome["stderr"]
    if disturbance == "reset":
        stale = [line for line in outcome["stderr"].splitlines() if "no fresh record" in line]
        assert stale == ["tessel: drives 10, 11: no fresh record for 0.5 s"], outcome["stderr"]


# A recording of drive 10 moving at a steady velocity (a new position every
# cycle, so that each row tells which reply it came from), on its default
# watchdog. Killed a second into it, the tool writes nothing more; the
# session's fresh read afterwards marks its end in the adapter's record.
KILLED_RECORDING_DRIVER = READ_DRIVES + """
import json, os, signal, subprocess, sys
out = sys.argv[1]
tool = subprocess.Popen([sys.executable, "-m", "tessel", "record", "10", "--seconds", "60",
                         "--out", out, "--stale-after", "10", "--enable", "--mode", "velocity",
                         "--velocity", "3"], stderr=subprocess.PIPE, text=True)
while not os.path.exists(out) or os.path.getsize(out) < 200:  # the header and rows
    time.sleep(0.01)
time.sleep(1)  # the run goes on
tool.kill()
_out, errors = tool.communicate(timeout=60)
time.sleep(0.5)  # the bus silent for twice the default watchdog
print(json.dumps({"status": tool.returncode, "stderr": errors, "held": read_drives((10,))}))
"""

CYCLES_PER_S = 100


def test_a_killed_recording_keeps_its_rows_up_to_the_kill(sim: Sim, tmp_path: Path) -> None:
    out = tmp_path / "run.csv"
    run = sim.run(["--drive", "10"], [sys.executable, "-c", KILLED_RECORDING_DRIVER, str(out)])
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout.splitlines()[-1])
    assert outcome["status"] == -signal.SIGKILL, outcome["stderr"]
    # The replies the adapter sent while the tool lived: those before the
    # reading session's reset, the last request of that kind.
    events = run.wire.events
    fresh_session = max(i for i, (way, data) in enumerate(events)
                        if way == ">" and data[:1] == b"\x09")
    answered = [struct.unpack_from("<f", record, 7)[0]
                for way, data in events[:fresh_session] if way == "<" and data[:1] == b"\x08"
                for record in update_records(data) if record[:2] == b"\x0a\x00"]
    text = out.read_text()
    # Whole rows only, each as the tool writes it.
    assert text.endswith("\n")
    lines = text.splitlines()
    assert lines[0].startswith("time_s,drive_id,")
    rows = [line.split(",") for line in lines[1:]]
    assert rows and all(len(row) == 9 and row[1] == "10" for row in rows), lines[-3:]
    # The last row on disk is the reading of one of the last replies: the
    # file kept up with the drive until the kill.
    last = float(rows[-1][2])
    taken = [i for i, position in enumerate(answered) if math.isclose(position, last, rel_tol=1e-5)]
    assert taken, (last, answered[-5:])
    behind = len(answered) - 1 - taken[-1]
    assert behind <= 0.2 * CYCLES_PER_S, f"{behind} replies after the last row on disk"
    assert len(rows) >= 100, "a second of rows"
    # Nothing disabled the drive but its own watchdog, armed by default with --enable.
    assert not any(request.startswith(hex_bytes(DRIVE_10_DISABLE)) for request in run.wire.requests)
    assert outcome["held"]["10"][0] == 0x0200, outcome  # velocity mode, disabled


# The tool, saying on standard error when it synced a file and how long the
# file was then.
FSYNC_SAID = """
import os, sys, time
from tessel import cli
def said_fsync(fd, fsync=os.fsync):
    fsync(fd)
    print(f"fsync {time.monotonic():.3f} {os.fstat(fd).st_size}", file=sys.stderr, flush=True)
os.fsync = said_fsync
sys.exit(cli.main(sys.argv[1:]))
"""


def test_a_recording_reaches_the_disk_every_second_and_at_the_end(sim: Sim,
                                                                  tmp_path: Path) -> None:
    out = tmp_path / "run.csv"
    run = sim.run(["--drive", "10"], [sys.executable, "-c", FSYNC_SAID, "record", "10",
                                      "--seconds", "3.5", "--out", str(out), "--stale-after", "10"])
    assert run.returncode == 0, run.stderr
    synced = [(float(at), int(size)) for word, at, size in
              (line.split() for line in run.stderr.splitlines() if line.startswith("fsync "))]
    times = [at for at, _size in synced]
    sizes = [size for _at, size in synced]
    assert len(synced) >= 4, synced  # once a second, then at the end
    assert all(later - earlier <= 1.5 for earlier, later in zip(times, times[1:])), times
    assert sizes == sorted(set(sizes)), "each sync has new rows to keep"
    assert sizes[-1] == out.stat().st_size, "the whole file, at the end"


# Records onto a disk (a tmpfs in the virtual adapter's private mount
# namespace, gone with it) that fills up two seconds into the run.
FULL_DISK_DRIVER = READ_DRIVES + """
import json, os, subprocess, sys
folder = sys.argv[1]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", folder], check=True)
out = os.path.join(folder, "run.csv")
tool = subprocess.run([sys.executable, "-m", "tessel", "record", "10", "--seconds", "30",
                       "--out", out, "--stale-after", "10", "--enable", "--mode", "velocity",
                       "--velocity", "3"], capture_output=True, text=True, timeout=60)
with open(out) as written:
    text = written.read()
print(json.dumps({"status": tool.returncode, "stderr": tool.stderr, "file": text,
                  "held": read_drives((10,))}))
"""


def test_a_full_disk_ends_the_recording_on_a_whole_row(sim: Sim, tmp_path: Path) -> None:
    folder = tmp_path / "small-disk"
    folder.mkdir()
    run = sim.run(["--drive", "10"], [sys.executable, "-c", FULL_DISK_DRIVER, str(folder)])
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout.splitlines()[-1])
    out = folder / "run.csv"
    assert outcome["status"] == 1, outcome["stderr"]
    assert [line for line in outcome["stderr"].splitlines() if line.startswith("tessel:")] == [
        f"tessel: cannot write {out}: No space left on device; the file ends with the last "
        "whole row written"]
    assert "Traceback" not in outcome["stderr"]
    text = outcome["file"]
    assert 4096 < len(text) <= 8192 and text.endswith("\n")
    rows = [line.split(",") for line in text.splitlines()[1:]]
    assert all(len(row) == 9 for row in rows), rows[-1]
    # The drive safe: disabled by the tool, after the loop's end, and so it stays.
    requests = run.wire.requests
    end = [request[:1] for request in requests].index(b"\x07")  # the tool's, then the reader's
    assert any(request.startswith(hex_bytes(DRIVE_10_DISABLE)) for request in requests[end:])
    assert outcome["held"]["10"][0] == 0x0200, outcome
    assert not out.exists(), "the small disk went with the namespace"


def can_config(drive_id: int, rate_mbps: int, watchdog_ms: int) -> bytes:
    """The CAN configuration frame that keeps the drive's id and rate."""
    return (bytes([5, 10, 1]) + struct.pack("<HBBHIH", drive_id, 0x20, 0, drive_id,
                                            rate_mbps * 1_000_000, watchdog_ms))


@pytest.mark.parametrize("arguments, rate, before, after", [
    (["monitor", "10", "--seconds", "0.3", "--enable"], 1, 250, 0),
    (["record", "10", "--seconds", "0.3", "--out", "-", "--enable", "--baud", "2M",
      "--watchdog", "1000", "--watchdog-after", "300"], 2, 1000, 300),
    (["monitor", "10", "--seconds", "0.3", "--watchdog", "65535"], 1, 65535, 0),
    (["monitor", "10", "--seconds", "0.3", "--enable", "--no-watchdog"], 1, None, None),
    (["enable", "10", "--watchdog", "500"], 1, 500, None),
    (["enable", "10"], 1, None, None),
], ids=["enable arms it", "given, at 2M, then another", "without enable", "opted out",
        "one drive", "one drive without"])
def test_the_drives_watchdog_is_armed_before_enabling_and_set_after(
        sim: Sim, arguments: list[str], rate: int, before: int | None, after: int | None) -> None:
    run = sim.tool([*arguments, "--stale-after", "10"] if arguments[0] != "enable" else arguments,
                   sim_options=["--drive", f"10:rate={rate}"])
    assert run.returncode == 0, run.stderr
    commands = run.wire.requests_of_kind(4, 5)
    configs = [request[:15] for request in commands if request[0] == 5]
    assert configs == [can_config(10, rate, ms) for ms in (before, after) if ms is not None]
    if before is not None:
        # Armed before any enable; set to what follows only once the drive is disabled.
        first_config = next(i for i, request in enumerate(commands) if request[0] == 5)
        assert not any(request.startswith(hex_bytes(DRIVE_10_ENABLE))
                       for request in commands[:first_config])
    if after is not None:
        requests = run.wire.requests
        kinds = [request[0] for request in requests]
        assert requests[-1][:15] == can_config(10, rate, after), "last of all"
        assert kinds.index(7) < len(requests) - 1, "after the loop's end"
        assert ("--enable" in arguments) == requests[-2].startswith(hex_bytes(DRIVE_10_DISABLE))


@pytest.mark.parametrize("options", [
    ["--watchdog", "0"], ["--watchdog", "65536"], ["--watchdog", "-1"], ["--watchdog", "1e3"],
    ["--watchdog-after", "65536"], ["--no-watchdog", "--watchdog", "100"],
    ["--no-watchdog", "--watchdog-after", "100"],
])
@pytest.mark.parametrize("command", [["monitor", "10", "--enable"],
                                     ["record", "10", "--seconds", "1", "--out", "-", "--enable"]])
def test_a_watchdog_out_of_range_is_refused_before_anything_is_sent(
        sim: Sim, command: list[str], options: list[str]) -> None:
    run = sim.tool([*command, *options])
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.wire.requests == []
    assert "watchdog" in run.stderr.splitlines()[-1] and "Traceback" not in run.stderr


def test_watchdog_after_needs_an_armed_watchdog(sim: Sim) -> None:
    run = sim.tool(["monitor", "10", "--seconds", "1", "--watchdog-after", "100"])
    assert (run.returncode, run.wire.requests) == (2, []), run.stderr


def test_a_drive_that_refuses_its_watchdog_is_never_enabled(sim: Sim) -> None:
    run = sim.tool(["monitor", "10", "--enable", "--seconds", "1"],
                   sim_options=["--drive", "10:cmd-fail=0x20/status0"])
    assert run.returncode == 1, run.stderr
    assert run.stderr.splitlines()[-1] == \
        f"tessel: drive 10: arming its CAN watchdog (250 ms) failed: {NO_ANSWER}"
    assert not any(request.startswith(hex_bytes(DRIVE_10_ENABLE)) for request in run.wire.requests)
    assert run.wire.requests_of_kind(6) == [], "no loop"


def test_monitor_marks_stale_drives_and_ends_after_stale_after(sim: Sim) -> None:
    run = sim.tool(["monitor", "10", "--stale-after", "0.6"],
                   sim_options=["--drive", "10", "--fault", "8:silent:always"])
    assert (run.returncode, run.stderr.splitlines()[-1]) == (
        1, "tessel: drive 10: no fresh record for 0.6 s (the adapter sent no update reply)")
    rows = [line.split() for line in run.stdout.splitlines()[1:]]
    assert rows and all(row[1] == "10" and row[-1] == "stale" for row in rows), run.stdout


class _QuietLoop:
    """An adapter whose loop has read no reply; all Freshness asks at its start."""

    def loop_figures(self) -> SimpleNamespace:
        return SimpleNamespace(replies_read=0, frames_written=0, reply_backlog=0)


@pytest.mark.parametrize("age_s, stale", [(0.0, False), (0.045, False), (0.055, True),
                                          (1.0, True)])
def test_a_drive_is_stale_once_its_newest_record_is_five_loop_cycles_old(age_s: float,
                                                                          stale: bool) -> None:
    freshness = Freshness(_QuietLoop(), [], stale_after_s=10)  # type: ignore[arg-type]
    drive = SimpleNamespace(last_record_time=100.0)
    assert freshness.is_stale(drive, now=100.0 + age_s) is stale  # type: ignore[arg-type]


def test_a_record_handed_out_after_the_callers_clock_reading_is_of_age_zero() -> None:
    # The receiver runs on: the newest record may be younger than the `now` taken before it.
    freshness = Freshness(_QuietLoop(), [], stale_after_s=10)  # type: ignore[arg-type]
    drive = SimpleNamespace(last_record_time=100.0004)
    assert freshness.age(drive, now=100.0) == 0.0  # type: ignore[arg-type]


class _BeganWithBacklog:
    """An adapter whose loop had two frames unanswered as it began."""

    def loop_figures(self) -> SimpleNamespace:
        return SimpleNamespace(replies_read=0, frames_written=0, reply_backlog=2)


def test_replies_that_fell_behind_before_the_first_look_make_every_value_stale() -> None:
    # A busy machine may first look well after the loop began: the lag counts from then.
    freshness = Freshness(_BeganWithBacklog(), [], stale_after_s=None)  # type: ignore[arg-type]
    now = time.monotonic()
    first_look = SimpleNamespace(replies_read=30, frames_written=40, reply_backlog=17)
    assert freshness.note_backlog(first_look, now) == 15  # type: ignore[arg-type]
    drive = SimpleNamespace(last_record_time=now)
    assert freshness.is_stale(drive, now=now) is True  # type: ignore[arg-type]


@pytest.mark.parametrize("command", [["monitor", "10", "--enable"],
                                     ["record", "10", "--seconds", "5", "--out", "-"],
                                     ["view", "10", "--enable", "--port", "0"]])
def test_adapter_gone_ends_with_status_3_and_one_message(sim: Sim, command: list[str]) -> None:
    run = sim.tool(command, sim_options=["--drive", "10", "--fault", "8:vanish"])
    assert run.returncode == 3, run.stderr
    lines = run.stderr.splitlines()
    assert lines.count("[USB] Writing to USB Device failed. Device Unavailable!") == 1, lines
    assert [line for line in lines if line.startswith("tessel:")] == [
        "tessel: the adapter is gone: writing to it failed (unplugged?)"]


# ---- refusals, precise messages, files, help ---------------------------------

FIFTEEN_IDS = [str(drive_id) for drive_id in range(10, 25)]


@pytest.mark.parametrize("arguments", [
    ["current-limit", "10", "-5"],
    ["current-limit", "10", "0"],
    ["current-limit", "10", "50.01"],
    ["current-limit", "10", "1e9"],
    ["current-limit", "10", "nan"],
    ["current-limit", "10", "inf"],
    ["current-limit", "10", "1e-50"],  # 0 A as the drive's 32-bit float holds it
    ["monitor", *FIFTEEN_IDS, "--seconds", "1"],
    ["record", *FIFTEEN_IDS, "--seconds", "1", "--out", "-"],
])
def test_damaging_input_is_refused_before_anything_is_sent(sim: Sim, arguments: list[str]) -> None:
    run = sim.tool(arguments)
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.wire.requests == [], "nothing reached the adapter"
    assert "Traceback" not in run.stderr
    if arguments[0] != "current-limit":
        assert "at most 14" in run.stderr


FOURTEEN_IDS = FIFTEEN_IDS[:14]


def test_fourteen_drives_fill_one_update_frame(sim: Sim) -> None:
    run = sim.tool(["monitor", *FOURTEEN_IDS, "--seconds", "0.3", "--stale-after", "10"],
                   sim_options=[option for drive_id in FOURTEEN_IDS
                                for option in ("--drive", drive_id)])
    assert run.returncode == 0, run.stderr
    frames = run.wire.requests_of_kind(8)
    assert frames, "the loop ran"
    carried = [int.from_bytes(record[:2], "little") for record in update_records(frames[0])]
    assert carried == [int(drive_id) for drive_id in FOURTEEN_IDS]


def test_current_limit_at_the_maximum_is_sent(sim: Sim) -> None:
    run = sim.tool(["current-limit", "10", "50"])
    assert run.returncode == 0, run.stderr
    assert run.wire.requests_of_kind(4) == [
        hex_bytes("04 06 01 0a 00 04 00") + struct.pack("<f", 50.0) + bytes(26)]


@pytest.mark.parametrize("options, refused", [
    (["--new-id", "11", "--watchdog", "0"], True),
    (["--new-id", "11", "--watchdog", "0", "--force"], False),
    # The drive's own id answers the scan: that is no other drive's.
    (["--new-id", "10", "--watchdog", "100"], False),
])
def test_set_can_to_an_id_that_answers_needs_force(sim: Sim, options: list[str],
                                                   refused: bool) -> None:
    run = sim.tool(["set-can", "10", "--new-baud", "1M", *options],
                   sim_options=["--drive", "10", "--drive", "11"])
    sent = run.wire.requests_of_kind(5)
    if not refused:
        assert len(sent) == 1 and run.returncode == 0, run.stderr
    else:
        assert (run.returncode, sent) == (2, []), run.stderr
        assert "id 11 answers a scan already" in run.stderr
        assert "warning: after this command" not in run.stderr, "nothing announced"


def test_set_can_that_the_drive_acknowledges_but_does_not_answer_at_fails(sim: Sim) -> None:
    # Two drives sharing id 10 both take id 12, and their answers still garble.
    run = sim.tool(["set-can", "10", "--new-id", "12", "--new-baud", "1M", "--watchdog", "0"],
                   sim_options=["--drive", "10:garbled-id"])
    assert run.returncode == 1, run.stderr
    assert len(run.wire.requests_of_kind(5)) == 1
    assert run.stderr.endswith("tessel: drive 10 acknowledged the change but does not answer a "
                               "scan at id 12, 1M\n")


def test_scan_lists_the_good_ids_and_says_an_answer_was_garbled(sim: Sim) -> None:
    run = sim.tool(["scan"], sim_options=["--drive", "10", "--drive", "11:garbled-id"])
    assert (run.returncode, run.stdout) == (1, "10\n")
    assert "some answer was garbled" in run.stderr


@pytest.mark.parametrize("faults", [
    ["--fault", "9:silent"],
    ["--fault", "2:silent"],
    ["--fault", "1:silent:always", "--fault", "2:silent:always", "--fault", "9:silent:always"],
])
def test_an_adapter_that_does_not_answer_is_an_adapter_fault(sim: Sim, faults: list[str]) -> None:
    run = sim.tool(["scan"], sim_options=["--drive", "10", *faults])
    assert (run.returncode, run.stdout) == (3, ""), run.stderr
    assert run.stderr.splitlines()[-1] == \
        "tessel: the adapter did not answer its reset or data-rate request"
    assert run.wire.requests_of_kind(1) == [], "no scan of a faulty adapter"


@pytest.mark.parametrize("arguments, what", [
    (["blink", "12"], "blinking failed"),
    (["disable", "12"], "registering it failed"),
    (["mode", "12", "torque"], "registering it failed"),
    (["diag", "12"], "diagnostic failed"),
    (["monitor", "12", "--seconds", "1"], "registering it for the update loop failed"),
])
def test_a_missing_drive_gets_one_wording_everywhere(sim: Sim, arguments: list[str],
                                                     what: str) -> None:
    run = sim.tool(arguments)
    assert (run.returncode, run.stdout) == (1, ""), run.stderr
    assert run.stderr.splitlines()[-1] == \
        f"tessel: drive 12: {what}: the drive refused or did not answer"


def test_record_files_refused_with_one_line(sim: Sim, tmp_path: Path) -> None:
    existing = tmp_path / "kept.csv"
    existing.write_text("mine\n")
    missing = tmp_path / "missing" / "run.csv"
    for out, line in ((missing, f"cannot write {missing}: there is no folder {missing.parent}"),
                      (existing, f"{existing} exists already; --force overwrites it")):
        run = sim.tool(["record", "10", "--seconds", "1", "--out", str(out)])
        assert (run.returncode, run.stdout) == (2, ""), run.stderr
        assert run.stderr.splitlines() == [f"tessel: {line}"]
        assert run.wire.requests == []
    assert existing.read_text() == "mine\n"
    run = sim.tool(["record", "10", "--seconds", "0.5", "--out", str(existing), "--force"])
    assert run.returncode == 0, run.stderr
    assert existing.read_text().startswith("time_s,")


def test_record_to_standard_output(sim: Sim, tmp_path: Path) -> None:
    run = sim.tool(["record", "10", "--seconds", "0.5", "--out", "-"])
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("time_s,drive_id,") and len(lines) > 10
    assert not (tmp_path / "-").exists()


@pytest.mark.parametrize("csv_text, out, words", [
    (None, "run.png", "cannot read missing.csv: No such file or directory"),
    ("time_s,drive_id\n", "run.png", "cannot read in.csv: the first line is not"),
    ("ok", "run.xyz", "cannot write run.xyz: its extension is no image format"),
    ("ok", "nowhere/run.png", "cannot write nowhere/run.png: there is no folder nowhere"),
])
def test_plot_reports_bad_paths_with_one_line(recording: tuple[Path, Wire, str], tmp_path: Path,
                                              csv_text: str, out: str, words: str) -> None:
    source = "missing.csv"
    if csv_text is not None:
        source = "in.csv"
        (tmp_path / source).write_text(recording[0].read_text() if csv_text == "ok" else csv_text)
    done = run_tool_without_adapter(["plot", source, "--out", out], tmp_path)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert len(done.stderr.splitlines()) == 1 and done.stderr.startswith(f"tessel: {words}")


def test_version_and_global_options_before_or_after_the_subcommand(sim: Sim,
                                                                   tmp_path: Path) -> None:
    done = run_tool_without_adapter(["--version"], tmp_path)
    assert (done.returncode, done.stdout.split()[0]) == (0, "tessel")
    for arguments in (["--baud", "2M", "-v", "scan"], ["scan", "--baud", "2M", "-v"]):
        run = sim.tool(arguments, sim_options=["--drive", "10:rate=2"])
        assert (run.returncode, run.stdout) == (0, "10\n"), run.stderr
        assert run.wire.requests_of_kind(2)[-1] == bytes([2, 2])
        assert "[TESSEL] Found drives." not in run.stderr, "scan through scanBus, quietly"
        assert "[TESSEL] Tessel ready." in run.stderr, "verbose"


@pytest.mark.parametrize("name", ["scan", "blink", "mode", "current-limit", "set-can", "monitor",
                                  "record", "view", "plot"])
def test_every_subcommand_has_a_description_and_an_example(tmp_path: Path, name: str) -> None:
    done = run_tool_without_adapter([name, "--help"], tmp_path)
    assert done.returncode == 0
    assert f"example: tessel {name}" in done.stdout
    description = done.stdout.split("\n\n")[1]
    assert description.strip().endswith(".") and "usage:" not in description
