"""Tessel.close() from one thread while another waits in a call on the same
adapter: close waits for that call, which ends as it would have, and later
calls raise. Judged by what the call returned, by what the virtual drive
holds afterwards (--flash-dir) and by what the virtual adapter received."""

from __future__ import annotations

import json
import sys
from pathlib import Path

from conftest import Sim, find_built

PAGE = 2048
IMAGES = find_built("TESSEL_IMAGES", "build*/firmware/files", "stand-in image files")

# Starts `call` on a thread of its own, waits until the library printed the
# line that shows the call is under way (`started`), then closes the adapter
# from the main thread. Reports what the call returned, whether it was still
# running when close() was called, whether it had printed its last line
# (`ended`) when close() returned, and what a call after close() raised. The
# last line is printed while the call still holds the adapter, so a close()
# that waited for the call returns after it; whether the call's thread has
# also left Python by then is the scheduler's business, not close()'s.
CLOSE_SESSION = """
import json, logging, sys, threading, time, tessel
call, started, ended = sys.argv[1], sys.argv[2], sys.argv[3]
seen, finished = threading.Event(), threading.Event()

class Watch(logging.Handler):
    def emit(self, record):
        if started in record.getMessage():
            seen.set()
        if ended in record.getMessage():
            finished.set()

logging.getLogger("tessel").addHandler(Watch())
logging.getLogger("tessel").setLevel(logging.INFO)
t = tessel.Tessel("1M", True)
if call == "upload":
    engine = tessel.Uploader(t, tessel.read_image(sys.argv[4]))
    work = lambda: engine.perform(10, False)
elif call == "form":  # the single-drive flash form, on this Tessel
    image = tessel.read_image(sys.argv[4])
    work = lambda: tessel.flash_one_drive(lambda rate: t, image, 10, tessel.CAN_BAUD_1M).all_updated
else:
    work = t.ping
outcome = {}
def run():
    try:
        outcome["result"] = work()
    except Exception as error:  # a clean failure is reported, not lost
        outcome["raised"] = type(error).__name__
worker = threading.Thread(target=run)
worker.start()
deadline = time.monotonic() + 30
while not seen.is_set():  # the lines reach the logger on this thread, between bytecodes
    assert time.monotonic() < deadline, "the call never got under way"
    time.sleep(0.001)
running_at_close = worker.is_alive()
t.close()
tessel.flush_library_lines()  # the lines printed before close() returned
ended_at_return = finished.is_set()
worker.join()
try:
    t.ping()
    after = "nothing"
except ValueError as error:
    after = str(error)
print(json.dumps({"outcome": outcome, "running_at_close": running_at_close,
                  "ended_at_return": ended_at_return, "after": after, "closed": t.closed}))
"""


def padded(image: bytes) -> bytes:
    return image + bytes(-len(image) % PAGE)


def test_close_during_an_upload_waits_for_it(sim: Sim, tmp_path: Path) -> None:
    image = IMAGES / "dx45_first.bin"
    flash = tmp_path / "flash"
    flash.mkdir()
    session = [sys.executable, "-c", CLOSE_SESSION, "upload", "Bootloader detected!", "100%", str(image)]
    run = sim.run(["--drive", "10", "--flash-dir", str(flash)], session)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    assert report["running_at_close"], "close() came after the upload had ended: nothing was tested"
    assert report["ended_at_return"]
    assert report["outcome"] == {"result": True}
    assert report["closed"] and report["after"] == "operation on a closed Tessel"
    # The drive holds the whole image: the upload ran to its end under close().
    assert (flash / "drive-10.bin").read_bytes() == padded(image.read_bytes())


def test_close_during_a_scan_waits_for_it(sim: Sim) -> None:
    # The adapter holds its answer to the scan for 0.8 s.
    run = sim.run(["--drive", "10", "--fault", "1:late=800"],
                  [sys.executable, "-c", CLOSE_SESSION, "scan", "Starting pinging drives",
                   "1: ID = 10"])
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    assert report["running_at_close"] and report["ended_at_return"]
    assert report["outcome"] == {"result": [10]}, "the late answer was read by the scan"
    assert report["after"] == "operation on a closed Tessel"
    # Nothing was written to the adapter while the scan waited: the scan
    # frame was the last request.
    assert run.wire.requests[-1] == bytes([1, 0])



def test_close_during_a_flash_form_waits_for_its_upload(sim: Sim, tmp_path: Path) -> None:
    image = IMAGES / "dx45_first.bin"
    flash = tmp_path / "flash"
    flash.mkdir()
    session = [sys.executable, "-c", CLOSE_SESSION, "form", "Bootloader detected!",
               "[TESSEL] Flashing Complete.", str(image)]
    run = sim.run(["--drive", "10", "--flash-dir", str(flash)], session)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    assert report["running_at_close"], "close() came after the upload had ended: nothing was tested"
    # The form closes its adapter itself when it is done with it, so close()
    # here may return before the form's thread has quite ended.
    assert report["outcome"] == {"result": True}
    assert report["closed"] and report["after"] == "operation on a closed Tessel"
    assert (flash / "drive-10.bin").read_bytes() == padded(image.read_bytes())
