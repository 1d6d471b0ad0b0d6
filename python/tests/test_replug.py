"""An adapter unplugged and plugged in again while a command runs
(tessel-sim's unplug fault), as the command sees it: during the gap its node,
by-id link and sysfs folder are gone and a write fails; afterwards they are
back, and the adapter answers on its new line as after power-on."""

from __future__ import annotations

import sys

from conftest import Sim

BY_ID = "/dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00"

# The third request is the scan; the fourth, a second scan, meets the unplug.
# The adapter stays unplugged until the script has looked and asks tessel-sim
# (its parent) with SIGUSR1 to plug it in again.
WATCHER = f"""
import os, signal, time, tessel
t = tessel.Tessel("1M", False)
print("before", t.ping(), os.path.exists("/dev/ttyACM0"), os.path.exists("{BY_ID}"))
try:
    t.scan()
    print("scan during the gap answered")
except tessel.TesselError as error:
    print("gap", type(error).__name__)
print("gap", os.path.exists("/dev/ttyACM0"), os.path.exists("{BY_ID}"),
      os.path.exists("/sys/class/tty/ttyACM0"))
try:
    t.blink_drive(10)
except tessel.TesselError as error:
    print("old line", type(error).__name__)
t.close()
os.kill(os.getppid(), signal.SIGUSR1)
while not os.path.exists("{BY_ID}"):
    time.sleep(0.01)
with tessel.Tessel("1M", False, device="{BY_ID}") as again:
    print("after", again.ping(), os.path.realpath("{BY_ID}"))
"""


def test_unplugged_then_plugged_in_again(sim: Sim) -> None:
    run = sim.run(["--drive", "10", "--fault", "@4:unplug"], [sys.executable, "-c", WATCHER])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "before [10] True True",
        "gap AdapterGone",  # unplugged as its reply was awaited: the line hung up
        "gap False False False",
        "old line AdapterGone",
        "after [10] /dev/ttyACM0",
    ]
    # The adapter plugged in again was reset by the new session and scanned:
    # the unplugged scan has no reply, and every request after it one.
    kinds = [(data[0], data == reply) for data, reply in
             ((request, run.wire.reply_to(i)) for i, request in enumerate(run.wire.requests))]
    assert [kind for kind, _ in kinds] == [9, 2, 1, 1, 9, 2, 1]
    assert run.wire.reply_to(3) is None
    assert all(run.wire.reply_to(i) is not None for i in (4, 5, 6))


COMES_BACK = f"""
import os, time, tessel
with tessel.Tessel("1M", False) as t:
    t.ping()
    try:
        t.scan()
    except tessel.AdapterGone:
        print("gone")
deadline = time.monotonic() + 30
while not os.path.exists("{BY_ID}") and time.monotonic() < deadline:
    time.sleep(0.01)
with tessel.Tessel("1M", False, device="{BY_ID}") as again:
    print(again.ping())
"""


def test_unplug_with_a_time_plugs_in_again_by_itself(sim: Sim) -> None:
    run = sim.run(["--drive", "10", "--fault", "@4:unplug=200"], [sys.executable, "-c", COMES_BACK])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["gone", "[10]"]
