"""Stop signals in bursts: the first one decides how the tool ends, whatever
follows it and wherever the later ones land (the clean-up, the interpreter's
own end), and the loop commands say what they disabled."""

from __future__ import annotations

import json
import sys

import pytest

from conftest import Sim
from test_flash import IMAGES

# Runs the tool inside the virtual adapter's namespace; once its standard
# output shows `trigger`, sends it SIGINT and then SIGTERM and SIGHUP by turns,
# back to back, until it has ended. Prints how it ended and its standard error.
BURST_SESSION = """
import json, signal, subprocess, sys, threading
arguments, trigger = json.loads(sys.argv[1])
tool = subprocess.Popen([sys.executable, "-m", "tessel", *arguments],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
seen = {"out": b"", "err": b""}
shown = threading.Event()
def drain(name, pipe):
    while chunk := pipe.read1(4096):
        seen[name] += chunk
        if trigger.encode() in seen["out"]:
            shown.set()
    shown.set()
readers = [threading.Thread(target=drain, args=("out", tool.stdout)),
           threading.Thread(target=drain, args=("err", tool.stderr))]
for reader in readers:
    reader.start()
shown.wait()
sent = 0
later = (signal.SIGTERM, signal.SIGHUP)
while tool.poll() is None:
    tool.send_signal(signal.SIGINT if sent == 0 else later[sent % 2])
    sent += 1
    try:
        tool.wait(0.0005)
    except subprocess.TimeoutExpired:
        pass
for reader in readers:
    reader.join()
print(json.dumps({"status": tool.returncode, "sent": sent, "err": seen["err"].decode()}))
"""


@pytest.mark.parametrize("arguments, trigger, last_line", [
    # The burst begins once the first drive is reported: it lands as the run ends.
    (["flash", "--all", "--image", str(IMAGES / "dx45_first.bin")], "10 updated",
     "tessel: interrupted"),
    (["monitor", "10", "11", "--enable", "--stale-after", "10"], "0x0",
     "tessel: interrupted; drives 10, 11 disabled"),
    (["record", "10", "--seconds", "60", "--out", "-", "--enable", "--stale-after", "10"],
     "0x0", "tessel: interrupted; drive 10 disabled"),
], ids=["flash --all", "monitor", "record"])
def test_a_burst_of_stop_signals_ends_with_the_first_ones_status(
        sim: Sim, arguments: list[str], trigger: str, last_line: str) -> None:
    run = sim.run(["--drive", "10", "--drive", "11"],
                  [sys.executable, "-c", BURST_SESSION, json.dumps([arguments, trigger])])
    assert run.returncode == 0, run.stderr
    ended = json.loads(run.stdout.splitlines()[-1])
    assert ended["sent"] >= 2, ended
    # 130 is SIGINT's; a later SIGTERM or SIGHUP would have ended it with 143 or 129.
    assert ended["status"] == 130, ended
    assert ended["err"].splitlines()[-1] == last_line, ended["err"]
