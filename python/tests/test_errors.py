"""The exception family: every failure is a tessel.TesselError of its kind, and
the exceptions scripts caught before are still caught the way they were."""

from __future__ import annotations

import json
import sys

import pytest

import tessel
from conftest import Sim

# Each exception, and what a script written before the family may catch it as.
FAMILY = [
    (tessel.NoReply, ()),
    (tessel.Refused, ()),
    (tessel.UnexpectedReply, ()),
    (tessel.InUpdateMode, ()),
    (tessel.DriveNotRegistered, (ValueError,)),
    (tessel.AdapterGone, ()),
    (tessel.BadArgument, (ValueError,)),
    (tessel.ImageError, (ValueError,)),
    (tessel.AdapterNotFound, (OSError,)),
    (tessel.AdapterBusy, (tessel.AdapterNotFound, OSError)),
]


@pytest.mark.parametrize("error, also", FAMILY, ids=lambda value: getattr(value, "__name__", ""))
def test_each_failure_is_a_tessel_error_and_what_it_was(error: type, also: tuple) -> None:
    assert issubclass(error, tessel.TesselError)
    for base in also:
        assert issubclass(error, base), base
    assert error.__doc__
    # The module the bindings raise from holds the same classes.
    assert getattr(tessel._tessel, error.__name__) is error


def test_an_unregistered_drive_is_refused_as_before_and_as_its_kind(
        adapter: tessel.Tessel) -> None:
    for lookup in (adapter.getDx45FromList, adapter.drive):
        with pytest.raises(tessel.DriveNotRegistered) as raised:
            lookup(12)
        assert isinstance(raised.value, ValueError)
        assert str(raised.value) == "getDx45FromList(id): Id not found on the list!"


NO_ADAPTER_SESSION = """
import errno, tessel
try:
    tessel.Tessel("1M", False)
except tessel.TesselError as error:
    print(type(error).__name__, errno.errorcode[error.errno], repr(error.reason), error)
"""


def test_no_adapter_is_caught_as_a_tessel_error(sim: Sim) -> None:
    run = sim.python(NO_ADAPTER_SESSION, sim_options=["--node", "0=other", "--drive", "10"])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "AdapterNotFound ENODEV '' [USB] Device not found! Try re-plugging the device!"]


# Runs `setup`, then `call` on an adapter, and prints what `call` raised.
FAILURE_SESSION = """
import json, sys, tessel
setup, call = sys.argv[1:3]
with tessel.Tessel("1M", False) as t:
    exec(setup)
    try:
        exec(call)
    except tessel.TesselError as error:
        print(json.dumps([type(error).__name__, str(error)]), flush=True)
    else:
        print(json.dumps(None), flush=True)
"""
DRIVE_10 = ["--drive", "10"]
BLINK, DRIVE_ADD, SCAN, CAN_CONFIG, BEGIN, END = 4, 3, 1, 5, 6, 7
# Each kind of failure, provoked: the virtual adapter's options, what runs
# first, the call, the exception and its message, and how many requests of a
# kind reached the adapter in all (the call's own, or none when it must send
# nothing).
FAILURES = [
    ("no-reply", [*DRIVE_10, "--fault", "4:silent"], "", "t.blink_drive(10)",
     "NoReply", "configDx45Blink: no reply from the adapter within 500 ms", (BLINK, 1)),
    ("refused", ["--drive", "10:cmd-fail=0x00/status0"], "", "t.blink_drive(10)",
     "Refused", "configDx45Blink: refused (status 0)", (BLINK, 1)),
    ("other-kind", [*DRIVE_10, "--fault", "3:other-kind"], "", "t.add_drive(10)",
     "UnexpectedReply", "addDx45: a reply of kind 4, not 3", (DRIVE_ADD, 1)),
    ("in-update-mode", DRIVE_10, "t.add_drive(10); t.begin_update()", "t.blink_drive(10)",
     "InUpdateMode", "Cannot run 'configDx45Blink' in update mode.", (BLINK, 0)),
    ("not-registered", DRIVE_10, "", "t.set_drive_mode(12, tessel.POSITION)",
     "DriveNotRegistered", "getDx45FromList(id): Id not found on the list!", (BLINK, 0)),
    # Unplugged while the reply is awaited: the line hangs up.
    ("adapter-gone", [*DRIVE_10, "--fault", "4:vanish"], "", "t.blink_drive(10)",
     "AdapterGone", "configDx45Blink: the adapter's line hung up: it is gone", (BLINK, 1)),
    ("payload-too-long", DRIVE_10, "", "t.pass_through(10, bytes(65), 50)",
     "BadArgument", "sengGenericFDCanFrame: a payload holds 0 to 64 bytes, not 65", (BLINK, 0)),
    ("watchdog-too-long", DRIVE_10, "", "t.set_drive_can(10, 10, '1M', 70000)",
     "BadArgument", "CAN watchdog of 70000ms does not fit (at most 65535ms); nothing sent.",
     (CAN_CONFIG, 0)),
    ("bad-image", DRIVE_10, "", "tessel.read_image('/')",
     "ImageError", "/: cannot read the file: Is a directory", (BLINK, 0)),
    ("absent-drive-diagnostic", DRIVE_10, "", "t.diagnostic_text(12)",
     "NoReply", "setupDx45Diagnostic: drive 12 did not answer", (BLINK, 1)),
    ("silent-drive-diagnostic", ["--drive", "10:cmd-fail=0x69/silent"], "", "t.diagnostic_text(10)",
     "NoReply", "setupDx45Diagnostic: drive 10 did not answer", (BLINK, 1)),
    ("silent-adapter-diagnostic", [*DRIVE_10, "--fault", "4:silent"], "", "t.diagnostic_text(10)",
     "NoReply", "setupDx45Diagnostic: no reply from the adapter within 50 ms", (BLINK, 1)),
    ("silent-scan", [*DRIVE_10, "--fault", "1:silent"], "", "t.scan()",
     "NoReply", "ping: no reply from the adapter within 2500 ms", (SCAN, 1)),
    ("loop-running", DRIVE_10, "t.add_drive(10); t.begin_update()", "t.begin_update()",
     "InUpdateMode", "begin: the update loop runs already", (BEGIN, 1)),
    ("silent-begin", [*DRIVE_10, "--fault", "6:silent"], "", "t.begin_update()",
     "NoReply", "begin: no reply to the begin frame", (BEGIN, 1)),
    ("silent-end", [*DRIVE_10, "--fault", "7:silent"], "t.add_drive(10); t.begin_update()",
     "t.end_update(); assert t.in_update_mode",
     "NoReply", "end: no reply to the end frame", (END, 2)),  # then close()'s, answered
]


@pytest.mark.parametrize("sim_options, setup, call, raised, text, sent",
                         [row[1:] for row in FAILURES], ids=[row[0] for row in FAILURES])
def test_each_failure_raises_its_kind_with_the_library_message(
        sim: Sim, sim_options: list[str], setup: str, call: str, raised: str, text: str,
        sent: tuple[int, int]) -> None:
    run = sim.run(sim_options, [sys.executable, "-c", FAILURE_SESSION, setup, call])
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == [raised, text]
    kind, count = sent
    assert len(run.wire.requests_of_kind(kind)) == count, run.wire.requests


DIAGNOSTIC_SESSION = """
import json, tessel
with tessel.Tessel("1M", False) as t:
    print(json.dumps(t.diagnostic_text(10)))
"""


def test_a_drive_that_refuses_the_diagnostic_still_gives_its_text(sim: Sim) -> None:
    run = sim.python(DIAGNOSTIC_SESSION, sim_options=["--drive", "10:cmd-fail=0x69/status0"])
    assert run.returncode == 0, run.stderr
    [request] = run.wire.requests_of_kind(BLINK)
    reply = run.wire.reply_to(run.wire.requests.index(request))
    assert reply is not None
    assert reply[:2] == bytes([4, 0]) and len(reply) > 3, "refused, with its text"
    assert json.loads(run.stdout.splitlines()[-1]) == reply[2:].split(b"\x00")[0].decode()
