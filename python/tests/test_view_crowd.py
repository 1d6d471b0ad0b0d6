"""`tessel view` before a crowd and a latecomer: many event streams opened at
once are all served, a page opened while the run goes on starts with the
run's history (judged against the virtual adapter's record), and a view
bound beyond this computer says so and gives addresses a browser can open."""

from __future__ import annotations

import json
import selectors
import signal
import socket
import time
import urllib.request
from pathlib import Path
from typing import cast

import pytest

from browser import Browser, find_chromium
from conftest import Sim
from test_view import ViewRun, needs_chromium, sent_readings

CROWD = 200
# Served at once, a crowd is greeted within a second or two even on a busy
# machine; left in a short listen queue, the kernel has most of them retry
# their connection for many seconds.
CROWD_LIMIT_S = 10.0
EVENTS_REQUEST = b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def greeted_streams(port: int, count: int, limit_s: float) -> int:
    """Opens `count` event streams at once and returns how many were greeted
    (their hello event read) within limit_s."""
    chooser = selectors.DefaultSelector()
    received: dict[socket.socket, bytes] = {}
    for _ in range(count):
        stream = socket.socket()
        stream.setblocking(False)
        stream.connect_ex(("127.0.0.1", port))
        chooser.register(stream, selectors.EVENT_WRITE)
        received[stream] = b""
    greeted = 0
    deadline = time.monotonic() + limit_s
    try:
        while greeted < count and time.monotonic() < deadline:
            for key, events in chooser.select(timeout=max(0.0, deadline - time.monotonic())):
                stream = cast(socket.socket, key.fileobj)
                if events & selectors.EVENT_WRITE:
                    stream.sendall(EVENTS_REQUEST)
                    chooser.modify(stream, selectors.EVENT_READ)
                    continue
                data = stream.recv(65536)
                received[stream] += data
                if b"event: hello\n" in received[stream] or not data:
                    greeted += bool(data)
                    chooser.unregister(stream)
    finally:
        for stream in received:
            stream.close()
        chooser.close()
    return greeted


def test_two_hundred_event_streams_opened_at_once_are_all_served(sim: Sim) -> None:
    with ViewRun(sim, ["--drive", "10"], ["10"]) as run:
        greeted = greeted_streams(run.port, CROWD, CROWD_LIMIT_S)
        status, errors = run.stop(signal.SIGINT)
    assert greeted == CROWD, f"{CROWD - greeted} of {CROWD} not served in {CROWD_LIMIT_S:g} s"
    assert status == 130, errors  # stopped as Ctrl-C stops it


def hello_of(url: str) -> dict:
    """The greeting a page opened now is given."""
    with urllib.request.urlopen(url + "events", timeout=30) as events:
        for line in events:
            if line == b"event: hello\n":
                return json.loads(events.readline().removeprefix(b"data: "))
    raise AssertionError("no hello")


def batch_after(url: str, seconds: float) -> float:
    """Waits until the run has gone on for `seconds` (a batch says so); the
    time of the newest row the batches carried by then."""
    newest = 0.0
    with urllib.request.urlopen(url + "events", timeout=30) as events:
        for line in events:
            if not line.startswith(b"data: "):
                continue
            batch = json.loads(line[6:])
            newest = max([newest, *(row[0] for row in batch.get("rows", []))])
            if batch["time"] >= seconds:
                return newest
    raise AssertionError("the run ended first")


RUN_BEFORE_THE_PAGE_S = 1.0


def test_a_stream_opened_during_the_run_is_greeted_with_its_history(sim: Sim) -> None:
    with ViewRun(sim, ["--drive", "10"], ["10", "--enable", "--mode", "velocity",
                                          "--velocity", "2"]) as run:
        seen = batch_after(run.url, RUN_BEFORE_THE_PAGE_S)
        hello = hello_of(run.url)
        status, errors = run.stop(signal.SIGINT)
    assert status == 130, errors  # stopped as Ctrl-C stops it
    times = [row[0] for row in hello["rows"]]
    # The rows of the run so far, from its start, in time order, up to at
    # least the newest that a stream opened before it was sent.
    assert times == sorted(times) and times[0] < 0.2 and times[-1] >= seen >= 0.5
    assert len(times) >= 50
    # Each one a reading of a reply the virtual drive sent.
    sent = sent_readings(run.wire(), 10)
    for row in hello["rows"]:
        assert any(abs(row[2] - position) <= 1e-5 * max(1.0, abs(position))
                   for position, _velocity, _torque, _status in sent), row


@needs_chromium
def test_a_page_opened_during_the_run_plots_its_history(sim: Sim, tmp_path: Path) -> None:
    chromium = find_chromium()
    assert chromium is not None
    with ViewRun(sim, ["--drive", "10"], ["10", "--enable", "--mode", "velocity",
                                          "--velocity", "2"]) as run, \
            Browser(tmp_path / "profile", tmp_path / "chromium.log", chromium) as browser:
        batch_after(run.url, RUN_BEFORE_THE_PAGE_S)
        browser.call("Page.navigate", url=run.url)
        browser.wait_for("typeof tesselView !== 'undefined' && "
                         "tesselView.plottedUntil() !== null")
        plotted_from = browser.evaluate("tesselView.plottedFrom()")
        status, errors = run.stop(signal.SIGINT)
    assert status == 130, errors  # stopped as Ctrl-C stops it
    # The plots begin where the run began, not where the page came in.
    assert plotted_from < 0.2, plotted_from


@pytest.mark.parametrize("bind, loopback", [("0.0.0.0", "127.0.0.1"), ("::", "[::1]")])
def test_a_view_on_every_address_gives_openable_addresses_and_says_who_can_watch(
        sim: Sim, bind: str, loopback: str) -> None:
    with ViewRun(sim, ["--drive", "10"], ["10", "--bind", bind, "--seconds", "0.5"]) as run:
        out, errors = run.process.communicate(timeout=60)
    assert run.process.returncode == 0, errors
    urls = [run.url, *out.split()]
    assert urls[0] == f"http://{loopback}:{run.port}/"
    assert all(f"{bind}:" not in url and "[::]" not in url for url in urls), urls
    said = [line for line in errors.splitlines() if "can watch" in line]
    assert said == ["tessel: warning: any host on any network this computer is on can watch "
                    "the drives on this page: it has no password and no encryption (it "
                    "controls nothing)"], errors
