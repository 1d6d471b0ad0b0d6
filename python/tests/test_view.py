"""`tessel view` end to end: the page read by headless Chromium against what
the virtual drives sent (the virtual adapter's record), and the ways a view
ends: drives disabled, the port free, a second view refused."""

from __future__ import annotations

import csv
import json
import math
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any, Optional

import pytest

from browser import Browser, find_chromium
from conftest import INNER_RUN_LIMIT_MS, Sim, Wire, child_of, end_sim_run, hex_bytes
from test_robot_tool import TwoBuses, positions_sent
from test_tool import READ_DRIVES, reply_readings
import tessel
from tessel import freshness, recording, view

DRIVE_10_ENABLE = "04 03 01 0a 00 01 00 01"
DRIVE_10_DISABLE = "04 03 01 0a 00 01 00 00"
DRIVE_11_DISABLE = "04 03 01 0b 00 01 00 00"
# Drive 11 answers the loop for 3 s, then falls silent.
SILENT_AFTER_RECORDS = 300

needs_chromium = pytest.mark.skipif(
    find_chromium() is None,
    reason="chromium not found (Debian's chromium package, which scripts/install-deps.sh --all "
           "installs; TESSEL_CHROMIUM names another)")


def output_folder(tmp_path: Path) -> Path:
    """Where a test leaves what a person may want to look at afterwards."""
    folder = Path(os.environ.get("TESSEL_TEST_OUTPUT", tmp_path))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


class ViewRun:
    """`tessel view ... --port 0` under a virtual adapter of its own."""

    def __init__(self, sim: Sim, sim_options: list[str], arguments: list[str]) -> None:
        argv, self.record = sim.command(
            sim_options, [sys.executable, "-m", "tessel", "view", *arguments, "--port", "0"])
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        assert self.process.stdout is not None
        self.url = self.process.stdout.readline().strip()  # printed once it listens
        if not self.url.startswith("http://"):
            self.process.kill()
            _out, errors = self.process.communicate()
            pytest.fail(f"no address printed: {self.url!r}, {errors}")
        self.port = int(self.url.rstrip("/").rsplit(":", 1)[1])

    def stop(self, signum: int = signal.SIGINT) -> tuple[int, str]:
        if self.process.poll() is None:
            os.killpg(child_of(self.process.pid), signum)
        _out, errors = self.process.communicate(timeout=60)
        return self.process.returncode, errors

    def wire(self) -> Wire:
        return Wire.read(self.record)

    def __enter__(self) -> "ViewRun":
        return self

    def __exit__(self, *exception: object) -> None:
        end_sim_run(self.process)


def sent_readings(wire: Wire, drive_id: int) -> list[tuple[float, float, float, int]]:
    """(position, velocity, torque, status word) of each fresh record the virtual adapter sent."""
    return [(reading["position"], reading["velocity"], reading["torque"],
             int(reading["status_word"])) for reading in reply_readings(wire, drive_id)]


def shown_as(reading: tuple[float, float, float, int], row: dict[str, str]) -> bool:
    """Whether a table row shows this reading (four decimals, as the page writes them)."""
    position, velocity, torque, status = reading
    return all(abs(float(row[name]) - value) <= 0.5e-4 + 1e-9
               for name, value in (("position", position), ("velocity", velocity),
                                   ("torque", torque))) and row["status"] == f"{status:#06x}"


# The table as a list of {cell class: text}, one per drive, once it has rows.
TABLE = """(() => {
  const rows = [...document.querySelectorAll('#drives tbody tr')].map((line) =>
    Object.fromEntries([...line.children].map((cell) => [cell.className, cell.textContent])));
  return rows.length ? rows : null;
})()"""
FIGURES = """Object.fromEntries([...document.querySelectorAll('#figures dd')]
  .map((cell) => [cell.id, cell.textContent]))"""


# The plots redraw at the next animation frame after a batch.
AFTER_TWO_FRAMES = """new Promise((done) =>
  requestAnimationFrame(() => requestAnimationFrame(() => done(true))))"""


def table_by_drive(browser: Browser) -> dict[str, dict[str, str]]:
    return {row["id"]: row for row in browser.wait_for(TABLE)}


def wait_for_table(browser: Browser, holds: Any, what: str,
                   limit_s: float = 30.0) -> dict[str, dict[str, str]]:
    deadline = time.monotonic() + limit_s
    while True:
        table = table_by_drive(browser)
        if holds(table):
            return table
        if time.monotonic() > deadline:
            raise AssertionError(f"the page never showed {what}: {table}")
        time.sleep(0.05)


def http_status(url: str, method: str = "GET", host: Optional[str] = None) -> int:
    request = urllib.request.Request(url, method=method, data=b"x" if method != "GET" else None)
    if host:
        request.add_header("Host", host)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


@needs_chromium
def test_the_page_shows_what_the_virtual_drives_sent(sim: Sim, tmp_path: Path,
                                                     capsys: pytest.CaptureFixture[str]) -> None:
    drives = ["--drive", "10", "--drive", f"11:silent-after={SILENT_AFTER_RECORDS}"]
    arguments = ["10", "11", "--enable", "--mode", "velocity", "--velocity", "1",
                 "--velocity", "11=-0.5"]
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    chromium = find_chromium()
    assert chromium is not None  # else the test is skipped
    with ViewRun(sim, drives, arguments) as run, \
            Browser(tmp_path / "profile", tmp_path / "chromium.log", chromium) as browser:
        browser.call("Network.enable")
        browser.call("Page.enable")
        browser.call("Page.setDownloadBehavior", behavior="allow", downloadPath=str(downloads))
        browser.call("Page.navigate", url=run.url)

        first = wait_for_table(browser, lambda t: t.get("10", {}).get("state") == "fresh",
                               "drive 10 fresh")
        second = wait_for_table(browser,
                                lambda t: t["10"]["position"] != first["10"]["position"],
                                "drive 10 move on")
        stale = wait_for_table(browser, lambda t: t["11"]["state"] == "stale",
                               "drive 11 stale")
        figures_before = browser.evaluate(FIGURES)
        heading = browser.evaluate("document.getElementById('run').textContent")

        # Paused, the plots stand still while the table goes on.
        browser.evaluate("document.getElementById('pause').click()")
        plotted = browser.evaluate("tesselView.plottedUntil()")
        paused_range = browser.evaluate("tesselView.shownRange()")
        moving = table_by_drive(browser)["10"]["position"]
        wait_for_table(browser, lambda t: t["10"]["position"] != moving, "drive 10 move on")
        browser.evaluate(AFTER_TWO_FRAMES)  # the plots had their chance to redraw
        assert browser.evaluate("tesselView.plottedUntil()") == plotted
        browser.evaluate("document.getElementById('save').click()")
        saved = wait_for_download(downloads)
        browser.evaluate("document.getElementById('pause').click()")
        browser.wait_for(f"tesselView.plottedUntil() > {plotted}")

        shot = output_folder(tmp_path) / "view.png"
        browser.screenshot(shot)
        with capsys.disabled():
            print(f"\n  screenshot of the view: {shot}")
        requested = browser.requested_urls()
        figures_after = browser.evaluate(FIGURES)

        # The page changes nothing: other methods are not understood, and
        # only its own names are answered.
        assert http_status(run.url, "POST") == 501
        assert http_status(run.url + "events", "PUT") == 501
        assert http_status(run.url, host=f"tessel.example:{run.port}") == 403
        status, errors = run.stop(signal.SIGINT)
    assert status == 130, errors
    wire = run.wire()

    assert "/dev/ttyACM0" in heading and "drives 10, 11" in heading
    sent_10, sent_11 = sent_readings(wire, 10), sent_readings(wire, 11)
    assert len(sent_11) == SILENT_AFTER_RECORDS
    for table in (first, second, stale):
        assert any(shown_as(reading, table["10"]) for reading in sent_10), table["10"]
    assert stale["10"]["state"] == "fresh"
    # A stale drive shows its newest record, and how old it is.
    assert shown_as(sent_11[-1], stale["11"]), (stale["11"], sent_11[-1])
    # Stale means older than the limit; the page shows the age rounded to
    # whole milliseconds, so a record just past 50 ms reads "50 ms".
    assert int(stale["11"]["age"].removesuffix(" ms")) >= \
        round(freshness.STALE_AFTER_CYCLES * freshness.CYCLE_S * 1000)

    update_frames = len(wire.requests_of_kind(8))
    for name in ("framesWritten", "repliesRead"):
        assert 0 < int(figures_before[name]) <= int(figures_after[name]) <= update_frames, name

    # The CSV of the paused window: the record columns, rows the drives sent.
    with saved.open(newline="") as source:
        rows = list(csv.reader(source))
    assert tuple(rows[0]) == recording.CSV_HEADER
    assert len(rows) > 10
    for row in rows[1:]:
        seconds, drive_id, position, velocity = float(row[0]), int(row[1]), float(row[2]), \
            float(row[3])
        assert paused_range["start"] <= seconds <= paused_range["end"]
        assert any(math.isclose(position, p, rel_tol=1e-5, abs_tol=1e-6) and
                   math.isclose(velocity, v, rel_tol=1e-5, abs_tol=1e-6)
                   for p, v, _t, _s in (sent_10 if drive_id == 10 else sent_11)), row

    # Nothing but the view itself was asked for.
    assert requested and all(url.startswith(run.url) for url in requested), requested

    # While the loop ran only update frames went out; the drives were disabled after it.
    kinds = [request[0] for request in wire.requests]
    begin, end = kinds.index(6), kinds.index(7)
    assert set(kinds[begin + 1:end]) == {8}
    after = wire.requests[end + 1:]
    for disable in (DRIVE_10_DISABLE, DRIVE_11_DISABLE):
        assert any(request.startswith(hex_bytes(disable)) for request in after), disable


def wait_for_download(folder: Path, limit_s: float = 30.0) -> Path:
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        done = [path for path in folder.iterdir() if path.suffix == ".csv"]
        if done:
            return done[0]
        time.sleep(0.05)
    raise AssertionError(f"no CSV saved in {limit_s:g} s: {list(folder.iterdir())}")


# Runs `tessel view` under the same virtual adapter and ends it one way, once
# its page has had a batch: a signal, a second view on the same adapter (then
# Ctrl-C), or nothing (the run ends by itself). Then sees whether the port is
# free and reads what the virtual drives hold: each one's status word, from a
# short update loop of its own. Prints one JSON line.
VIEW_WAYS_OUT_DRIVER = READ_DRIVES + """
import json, signal, socket, subprocess, sys, time, urllib.request, tessel
arguments, disturbance = json.loads(sys.argv[1]), sys.argv[2]
tool = subprocess.Popen([sys.executable, "-m", "tessel", "view", *arguments, "--port", "0"],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
url = tool.stdout.readline().strip()
second = None
if disturbance != "none":
    with urllib.request.urlopen(url + "events", timeout=30) as events:
        while events.readline() not in (b"event: batch\\n", b""):
            pass
    if disturbance == "second-view":
        second = subprocess.run([sys.executable, "-m", "tessel", "view", "10", "--port", "0",
                                 "--seconds", "1"], capture_output=True, text=True, timeout=60)
        second = {"status": second.returncode, "stdout": second.stdout, "stderr": second.stderr}
        disturbance = "SIGINT"
    tool.send_signal(getattr(signal, disturbance))
out, errors = tool.communicate(timeout=60)
port = int(url.rstrip("/").rsplit(":", 1)[1])
with socket.create_server(("127.0.0.1", port)):
    pass  # listening again works: nothing holds the port
held = read_drives((10, 11))
print(json.dumps({"status": tool.returncode, "pid": tool.pid, "stderr": errors, "held": held,
                  "second": second}))
"""

BOTH_ENABLED = ["10", "11", "--enable", "--mode", "position"]
# How a stop signal ends a view: status 130 and what it disabled.
INTERRUPTED = "tessel: interrupted; drives 10, 11 disabled"


@pytest.mark.parametrize("way_out, arguments, drive_11, disturbance, status, last_line", [
    ("time up", [*BOTH_ENABLED, "--seconds", "1"], "11", "none", 0, None),
    ("Ctrl-C", BOTH_ENABLED, "11", "SIGINT", 130, INTERRUPTED),
    ("SIGTERM", BOTH_ENABLED, "11", "SIGTERM", 130, INTERRUPTED),
    ("SIGHUP: the SSH session closed", BOTH_ENABLED, "11", "SIGHUP", 130, INTERRUPTED),
    ("SIGQUIT", BOTH_ENABLED, "11", "SIGQUIT", 130, INTERRUPTED),
    ("a second view on the adapter", BOTH_ENABLED, "11", "second-view", 130, INTERRUPTED),
    ("stale after", [*BOTH_ENABLED, "--stale-after", "0.3"], "11:silent-after=50", "none", 1,
     "tessel: drive 11: no fresh record for 0.3 s"),
    ("a later drive refuses its mode", BOTH_ENABLED, "11:cmd-fail=0x02/status0", "none", 1,
     "tessel: drive 11: setting control mode position failed: the drive refused or did not "
     "answer"),
])
def test_every_way_out_of_a_view_leaves_the_drives_disabled(
        sim: Sim, way_out: str, arguments: list[str], drive_11: str, disturbance: str,
        status: int, last_line: Optional[str]) -> None:
    run = sim.run(["--drive", "10", "--drive", drive_11],
                  [sys.executable, "-c", VIEW_WAYS_OUT_DRIVER, json.dumps(arguments), disturbance])
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout.splitlines()[-1])
    assert outcome["status"] == status, (way_out, outcome["stderr"])
    if last_line:
        assert outcome["stderr"].splitlines()[-1] == last_line
    # A drive silent in the loop cannot tell; the disable sent after the loop ended must do.
    held = {drive_id: word for drive_id, (word, taken) in outcome["held"].items() if taken > 0}
    answering = ["10"] if "silent-after" in drive_11 else ["10", "11"]
    assert sorted(held) == answering, outcome["held"]
    assert [drive_id for drive_id, word in held.items() if word & 1] == [], (way_out, outcome)
    requests = run.wire.requests
    assert any(request.startswith(hex_bytes(DRIVE_10_ENABLE)) for request in requests)
    if "silent-after" in drive_11:
        end = [request[0] for request in requests].index(7)
        assert any(request.startswith(hex_bytes(DRIVE_11_DISABLE))
                   for request in requests[end + 1:])
    if disturbance == "second-view":
        second = outcome["second"]
        assert (second["status"], second["stdout"]) == (3, ""), second
        assert f"/dev/ttyACM0 is in use by process {outcome['pid']}" in second["stderr"]


def first_event(events: Any, name: str) -> dict[str, Any]:
    """The data of the first Server-Sent Event called `name` on the stream."""
    while True:
        line = events.readline()
        assert line, f"the stream ended before a {name} event"
        if line == f"event: {name}\n".encode():
            data = events.readline().decode()
            assert data.startswith("data: "), data
            parsed: dict[str, Any] = json.loads(data.removeprefix("data: "))
            return parsed


def test_the_page_is_told_a_drive_reading_in_the_monitors_words(sim: Sim) -> None:
    with ViewRun(sim, ["--drive", "10"], ["10", "--stale-after", "10"]) as run:
        with urllib.request.urlopen(run.url + "events", timeout=30) as events:
            batches = [first_event(events, "batch") for _ in range(3)]
        status, errors = run.stop(signal.SIGINT)
        wire = run.wire()
    assert status == 130, errors
    sent = sent_readings(wire, 10)
    for batch in batches:
        [drive] = batch["drives"]
        # The keys and numbers of `monitor --json`: a status word is a number.
        assert set(drive) == {"id", "position", "velocity", "torque", "status_word", "fresh",
                              "age_s", "records"}, drive
        assert drive["id"] == 10 and drive["records"] > 0
        assert any(math.isclose(drive["position"], position, rel_tol=1e-6) and
                   drive["status_word"] == word for position, _v, _t, word in sent), drive
        assert isinstance(drive["status_word"], int) and isinstance(drive["fresh"], bool)


def test_a_port_in_use_is_refused_before_a_drive_is_touched(sim: Sim) -> None:
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        run = sim.tool(["view", "10", "--enable", "--port", str(port)])
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.stderr.splitlines()[-1] == \
        f"tessel: cannot listen on 127.0.0.1 port {port}: Address already in use"
    assert run.wire.requests_of_kind(3, 4, 6, 8) == [], "no drive registered, enabled or looped"


@pytest.mark.parametrize("bind, answered", [("127.0.0.1", 403), ("0.0.0.0", 200)])
def test_only_a_view_bound_beyond_this_computer_answers_to_other_names(
        sim: Sim, bind: str, answered: int) -> None:
    with ViewRun(sim, ["--drive", "10"], ["10", "--bind", bind]) as run:
        # A browser cannot open 0.0.0.0: the address printed first is loopback's.
        assert run.url == f"http://127.0.0.1:{run.port}/"
        local = f"http://127.0.0.1:{run.port}/"
        assert http_status(local, host=f"localhost:{run.port}") == 200
        assert http_status(local, host=f"robot.example:{run.port}") == answered
        status, errors = run.stop(signal.SIGTERM)
    assert status == 130, errors


def test_a_client_that_takes_nothing_never_holds_up_the_loop() -> None:
    hub = view.Hub()
    client, _greeting = hub.subscribe()
    events = [f"event {number}".encode() for number in range(view.CLIENT_QUEUE_BATCHES * 20)]
    # A daemon: a publisher stuck on the client must fail the test, not hang it.
    def publish_all() -> None:
        for event in events:
            hub.publish(event, lambda: None)

    publisher = threading.Thread(target=publish_all, daemon=True)
    publisher.start()
    publisher.join(timeout=30)
    assert not publisher.is_alive(), "publishing waited for the client"
    kept = []
    while True:
        try:
            kept.append(client.get_nowait())
        except queue.Empty:
            break
    # The client lost the oldest and keeps the newest, in order.
    assert kept == events[-view.CLIENT_QUEUE_BATCHES:]


def test_values_json_has_no_number_for_reach_the_page_as_null() -> None:
    row = (0.01, 10, math.nan, math.inf, 0.25, 0x0101, -math.inf, 0.0, 1.5)
    event = view.server_sent_event("batch", {"rows": [view._row(tessel.ReplyRow(*row))]})
    data = event.decode().split("data: ", 1)[1]
    # What the page's JSON.parse takes: no NaN or Infinity words.
    assert json.loads(data, parse_constant=lambda word: pytest.fail(word)) == \
        {"rows": [[0.01, 10, None, None, 0.25, 0x0101, None, 0.0, 1.5]]}


class BusesView:
    """`tessel view --robot ... --port 0` under two virtual adapters (a record each)."""

    def __init__(self, two: TwoBuses, arguments: list[str]) -> None:
        self.two = two
        self.process = subprocess.Popen(
            [str(two.sim.program), "run", "--timeout-ms", str(INNER_RUN_LIMIT_MS), *two.options,
             "--", sys.executable, "-m", "tessel", "view", "--robot", str(two.robot),
             *arguments, "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://"):
            self.process.kill()
            pytest.fail(f"no address printed: {self.url!r}, {self.process.communicate()[1]}")

    def events(self) -> Any:
        return urllib.request.urlopen(self.url + "events", timeout=30)

    def stop(self, interrupt: bool = True) -> tuple[int, str]:
        """How the run ended: Ctrl-C'ed, or (interrupt False) by itself."""
        if interrupt and self.process.poll() is None:
            os.killpg(child_of(self.process.pid), signal.SIGINT)
        _out, errors = self.process.communicate(timeout=60)
        return self.process.returncode, errors

    def wires(self) -> list[Wire]:
        return [Wire.read(record) for record in self.two.records]

    def __enter__(self) -> "BusesView":
        return self

    def __exit__(self, *exception: object) -> None:
        end_sim_run(self.process)


def sent_by_bus(wires: list[Wire], drive: int) -> dict[str, list[float]]:
    """The positions drive `drive` of each bus sent, by the robot file's name for its bus."""
    return {name: sorted(positions_sent(wire, drive)) for name, wire in zip(("legs", "arms"), wires)}


def sent_one(position: float, sent: list[float]) -> bool:
    """Whether `position` (six significant digits, as the page is sent it) is one of `sent`."""
    return any(math.isclose(position, value, rel_tol=2e-6, abs_tol=2e-5) for value in sent)


def disabled_after_the_loop(wire: Wire) -> set[int]:
    requests = wire.requests
    last_frame = max(index for index, data in enumerate(requests) if data[:1] == b"\x08")
    return {data[3] for data in requests[last_frame + 1:]
            if data[:3] == b"\x04\x03\x01" and data[5:8] == b"\x01\x00\x00"}


def test_a_view_over_two_buses_shows_each_drive_by_adapter_with_its_own_values(
        sim: Sim, tmp_path: Path) -> None:
    two = TwoBuses(sim, tmp_path)
    # CAN id 10 on both buses: the legs' moves, the arms' stands still.
    with BusesView(two, ["legs:10", "arms:10", "--enable", "--mode", "velocity",
                         "--velocity", "legs:10=1"]) as run:
        with run.events() as events:
            hello = first_event(events, "hello")
            batches: list[dict[str, Any]] = []
            while sum(len(batch["rows"]) for batch in batches) < 200:
                batches.append(first_event(events, "batch"))
        status, errors = run.stop()
        wires = run.wires()
    assert status == 130, errors
    assert errors.splitlines()[-1] == \
        "tessel: interrupted; legs: drive 10 disabled; arms: drive 10 disabled"
    assert hello["ids"] == ["legs:10", "arms:10"]
    assert [bus["name"] for bus in hello["adapters"]] == ["legs", "arms"]
    sent = sent_by_bus(wires, 10)
    assert len(sent["legs"]) > 50 and len(sent["arms"]) == 1, "the legs' drive moves alone"

    rows = [row for batch in [hello, *batches] for row in batch["rows"]]
    seen = {"legs": 0, "arms": 0}
    for row in rows:
        adapter, _, drive = row[1].partition(":")
        assert drive == "10" and sent_one(row[2], sent[adapter]), (row, sent[adapter][-3:])
        seen[adapter] += 1
    assert min(seen.values()) > 50, seen
    # Every bus's rows on one time axis, in order.
    assert [row[0] for row in rows] == sorted(row[0] for row in rows)
    for batch in batches:
        assert [(drive["adapter"], drive["id"]) for drive in batch["drives"]] == \
            [("legs", 10), ("arms", 10)]
        for drive in batch["drives"]:
            assert sent_one(drive["position"], sent[drive["adapter"]]), drive
    for wire, name in zip(wires, ("legs", "arms")):
        figures = batches[-1]["figures"][name]
        assert 0 < figures["repliesRead"] <= figures["framesWritten"] <= \
            len(wire.requests_of_kind(8)), (name, figures)
        assert disabled_after_the_loop(wire) == {10}, name


def test_a_view_names_a_bus_gone_silent_and_disables_the_drives_it_can_reach(
        sim: Sim, tmp_path: Path) -> None:
    two = TwoBuses(sim, tmp_path)
    # The arms' adapter answers its opening and some update frames, then nothing.
    at = two.options.index("--record", two.options.index("--adapter"))
    two.options[at:at] = ["--silent-after", "60"]
    fault = "arms: drives 10, 12: no fresh record for 0.5 s"
    with BusesView(two, ["--enable", "--seconds", "30", "--stale-after", "0.5"]) as run:
        with run.events() as events:
            hello = first_event(events, "hello")
            while True:
                batch = first_event(events, "batch")
                if batch["busFault"] is not None:
                    break
            ended = first_event(events, "end")
        status, errors = run.stop(interrupt=False)
        wires = run.wires()
    assert status == 1, errors
    assert errors.splitlines()[-1] == f"tessel: {fault}"
    assert hello["busFault"] is None
    assert batch["busFault"] == fault
    assert ended["reason"] == f"the run ended: {fault}"
    for wire, drives in zip(wires, ({10, 11}, {10, 12})):
        # The legs' drives are disabled; the silent bus's are tried all the same.
        assert disabled_after_the_loop(wire) == drives


@needs_chromium
def test_the_page_over_two_buses_names_each_drive_by_adapter(sim: Sim, tmp_path: Path) -> None:
    two = TwoBuses(sim, tmp_path)
    chromium = find_chromium()
    assert chromium is not None  # else the test is skipped
    with BusesView(two, ["legs:10", "arms:10", "--enable", "--mode", "velocity",
                         "--velocity", "legs:10=1"]) as run, \
            Browser(tmp_path / "profile", tmp_path / "chromium.log", chromium) as browser:
        browser.call("Page.enable")
        browser.call("Page.navigate", url=run.url)
        first = wait_for_table(browser, lambda t: {"legs:10", "arms:10"} <= set(t) and
                               all(row["state"] == "fresh" for row in t.values()),
                               "both drives fresh")
        later = wait_for_table(browser, lambda t: t["legs:10"]["position"] !=
                               first["legs:10"]["position"], "the legs' drive move on")
        heading = browser.evaluate("document.getElementById('run').textContent")
        figures = browser.evaluate(FIGURES)
        csv_text = browser.evaluate("tesselView.csvOf(tesselView.shownRange())")
        status, errors = run.stop()
        wires = run.wires()
    assert status == 130, errors
    assert "Adapters legs (/dev/ttyACM0), arms (/dev/ttyACM1)" in heading, heading
    assert "drives legs:10, arms:10" in heading, heading
    assert list(later) == ["legs:10", "arms:10"]
    assert figures["framesWritten"].startswith("legs ") and ", arms " in figures["framesWritten"]
    sent = {name: sent_readings(wire, 10) for name, wire in zip(("legs", "arms"), wires)}
    for table in (first, later):
        for name, row in table.items():
            assert any(shown_as(reading, row) for reading in sent[name.split(":")[0]]), (name, row)
    # The window saved as CSV is a recording over several adapters, each value its own bus's.
    saved = tmp_path / "shown.csv"
    saved.write_text(csv_text)
    recorded = recording.read_recording(saved)
    assert sorted(recorded) == ["arms:10", "legs:10"] and min(map(len, recorded.values())) > 10
    for drive, drive_rows in recorded.items():
        bus = str(drive).split(":")[0]
        for recorded_row in drive_rows:
            assert sent_one(recorded_row.position, [reading[0] for reading in sent[bus]]), \
                (drive, recorded_row)
