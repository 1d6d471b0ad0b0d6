"""Several adapters: `device=`, `--device` and TESSEL_DEVICE choose one, a
node another program (or this one) holds raises `AdapterBusy` and is left
alone, and `tessel adapters` lists the adapters with their holders. Each run
has virtual adapters of its own; the wire records show which one was used."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path
from typing import Sequence

import pytest

from conftest import Sim, SimRun, Wire

# Two adapters: ttyACM0 (serial TSL00000) with drive 10, ttyACM1 (serial
# BENCH-B) with drives 20 and 21. tessel-sim's own --record, added after these
# options, records the second adapter; the first records into `first_record`.
FIRST_BY_ID = "/dev/serial/by-id/usb-ORV_Tessel_TSL00000-if00"
SECOND_BY_ID = "/dev/serial/by-id/usb-ORV_Tessel_BENCH-B-if00"


def two_adapters(first_record: Path) -> list[str]:
    return ["--drive", "10", "--record", str(first_record), "--serial", "1=BENCH-B",
            "--adapter", "1", "--drive", "20", "--drive", "21"]


def tool_with_env(sim: Sim, env: Sequence[str], arguments: Sequence[str],
                  sim_options: Sequence[str]) -> SimRun:
    return sim.run(sim_options, ["/usr/bin/env", *env, sys.executable, "-m", "tessel", *arguments])


@pytest.mark.parametrize("env, arguments", [
    ([], ["--device", "/dev/ttyACM1"]),
    ([], ["--device", SECOND_BY_ID]),
    (["TESSEL_DEVICE=/dev/ttyACM1"], []),
    (["TESSEL_DEVICE=" + SECOND_BY_ID], []),
    # An explicit --device wins over the variable.
    (["TESSEL_DEVICE=/dev/ttyACM0"], ["--device", "/dev/ttyACM1"]),
])
def test_device_and_variable_choose_the_second_adapter(sim: Sim, tmp_path: Path, env: list[str],
                                                       arguments: list[str]) -> None:
    first = tmp_path / "first.rec"
    run = tool_with_env(sim, env, ["scan", *arguments], two_adapters(first))
    assert run.returncode == 0, run.stderr
    assert run.stdout == "20\n21\n"
    assert run.wire.requests_of_kind(1), "the second adapter was scanned"
    assert Wire.read(first).requests == [], "the first adapter saw nothing"


CHOOSE_IN_MODULE = """
import tessel
with tessel.Tessel("1M", False, device="/dev/ttyACM1") as t:
    print(t.devicePath, t.ping())
"""


def test_device_argument_of_the_module_chooses_the_adapter(sim: Sim, tmp_path: Path) -> None:
    first = tmp_path / "first.rec"
    run = sim.run(["--drive", "10", "--record", str(first), "--adapter", "1", "--drive", "20"],
                  ["/usr/bin/env", "TESSEL_DEVICE=/dev/ttyACM0", sys.executable, "-c", CHOOSE_IN_MODULE])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "/dev/ttyACM1 [20]"
    assert Wire.read(first).requests == []


@pytest.mark.parametrize("device, reason", [
    ("/dev/ttyACM7", "device '/dev/ttyACM7': does not exist"),
    ("/dev", "device '/dev': a directory, not a device node"),
    ("/etc/hostname", "a regular file, not a device node"),
    ("/dev/ttyACM1", "/dev/ttyACM1 is not a Tessel adapter"),
    ("/dev/null", "not a /dev/ttyACM<n> node (it is /dev/null)"),
    ("/dev/serial/by-id/usb-ORV_Tessel_NOSUCH-if00", "does not exist"),
    ("/dev/ttyACM0 ", "does not exist"),
    ("/dev/ttyACM0;touch {marker}", "does not exist"),
    ("$(touch {marker})", "does not exist"),
])
def test_bad_device_exits_3_with_its_reason_and_sends_nothing(sim: Sim, tmp_path: Path,
                                                              device: str, reason: str) -> None:
    marker = tmp_path / "ran"
    run = sim.tool(["scan", "--device", device.format(marker=marker)],
                   ["--drive", "10", "--node", "0=adapter", "--node", "1=other"])
    assert run.returncode == 3
    assert run.stdout == ""
    assert reason in run.stderr
    assert run.wire.requests == []
    assert not marker.exists()


def test_dangling_link_is_refused(sim: Sim, tmp_path: Path) -> None:
    dangling = tmp_path / "dangling"
    dangling.symlink_to("/dev/ttyACM9")
    run = sim.tool(["scan", "--device", str(dangling)])
    assert run.returncode == 3
    assert "a symbolic link to nothing" in run.stderr
    assert run.wire.requests == []


# Linux names are bytes: a name that is no UTF-8 (here the byte 0xFF, which
# sys.argv and os.environ carry as the surrogate U+DCFF) is looked up as it
# is and shown with the byte escaped.
@pytest.mark.parametrize("env, arguments, label", [
    ([], ["--device", "/dev/\udcff"], "device '/dev/\\xff'"),
    (["TESSEL_DEVICE=/dev/\udcff"], [], "TESSEL_DEVICE='/dev/\\xff'"),
])
def test_a_device_name_that_is_no_utf8_is_refused_in_one_line_with_exit_3(
        sim: Sim, env: list[str], arguments: list[str], label: str) -> None:
    run = tool_with_env(sim, env, ["scan", *arguments], ["--drive", "10"])
    assert (run.returncode, run.stdout) == (3, "")
    assert run.stderr == f"tessel: no adapter: {label}: does not exist\n"
    assert run.wire.requests == []


def test_a_link_whose_name_is_no_utf8_leads_to_the_adapter(sim: Sim, tmp_path: Path) -> None:
    link = tmp_path / "adapter-\udcff"
    link.symlink_to("/dev/ttyACM0")
    run = sim.tool(["scan", "--device", str(link)])
    assert (run.returncode, run.stdout) == (0, "10\n"), run.stderr
    assert run.wire.requests_of_kind(1)


# A child forked after the adapter was opened shares the open file that holds
# the lock. The parent closes the adapter while the child lives on; another
# program must then get the adapter. The node must also not reach programs the
# process starts (close-on-exec).
FORKED_CHILD = """
import fcntl, os, stat, subprocess, sys, tessel
adapter = tessel.Tessel("1M", False, device="/dev/ttyACM0")
node = os.stat("/dev/ttyACM0").st_rdev
def opens_the_node(fd):
    try:
        info = os.fstat(fd)
    except OSError:
        return False
    return stat.S_ISCHR(info.st_mode) and info.st_rdev == node
held = [fd for fd in map(int, os.listdir("/proc/self/fd")) if opens_the_node(fd)]
print("close-on-exec", [bool(fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC) for fd in held])
wake, hold = os.pipe()
child = os.fork()
if child == 0:
    os.close(hold)
    os.read(wake, 1)  # lives until the parent is done
    os._exit(0)
os.close(wake)
adapter.close()
second = subprocess.run([sys.executable, "-m", "tessel", "scan"], capture_output=True, text=True)
os.close(hold)
os.waitpid(child, 0)
print("second", second.returncode, second.stdout.split(), "in use" in second.stderr)
"""


def test_a_forked_child_keeps_no_lock_once_the_parent_closed_the_adapter(sim: Sim) -> None:
    run = sim.python(FORKED_CHILD)
    assert run.returncode == 0, run.stderr
    *_, cloexec, second = run.stdout.splitlines()
    assert cloexec == "close-on-exec [True]"
    assert second == "second 0 ['10'] False"
    # The first program's opening (reset, data rate), then the second's with its scan.
    assert [request[0] for request in run.wire.requests] == [9, 2, 9, 2, 1]


HELD_HERE = """
import errno, fcntl, os, tessel
node = open("/dev/ttyACM0", "rb", buffering=0)
fcntl.flock(node, fcntl.LOCK_EX | fcntl.LOCK_NB)
try:
    tessel.Tessel("1M", False)
except tessel.AdapterBusy as error:
    print(isinstance(error, tessel.AdapterNotFound), errno.errorcode[error.errno], error.node,
          error.pid == os.getpid(), error)
"""


def test_adapter_held_by_this_process_raises_adapter_busy(sim: Sim) -> None:
    run = sim.python(HELD_HERE)
    assert run.returncode == 0, run.stderr
    found, code, node, own_pid, text = run.stdout.splitlines()[-1].split(" ", 4)
    assert (found, code, node, own_pid) == ("True", "EBUSY", "/dev/ttyACM0", "True")
    assert text.startswith("/dev/ttyACM0 is in use by this program, process ")
    assert run.wire.requests == []


SECOND_TESSEL = """
import tessel
with tessel.Tessel("1M", False) as first, \\
        tessel.Tessel("1M", False, device="/dev/ttyACM1") as second:
    try:
        tessel.Tessel("1M", False, device="/dev/serial/by-id/usb-ORV_Tessel_TSL00001-if00")
    except tessel.AdapterBusy as error:
        print("refused:", error.node, error)
    print("scanned", first.scan(), second.scan())
    first.close()
    print("then", second.scan())
"""


def test_several_tessels_in_one_process_each_own_their_adapter(sim: Sim,
                                                                tmp_path: Path) -> None:
    first = tmp_path / "first.rec"
    run = sim.run(["--drive", "10", "--record", str(first), "--adapter", "1", "--drive", "20"],
                  [sys.executable, "-c", SECOND_TESSEL])
    assert run.returncode == 0, run.stderr
    refused, scanned, then = [line for line in run.stdout.splitlines()
                              if line.startswith(("refused:", "scanned ", "then "))]
    # The same node again, under its link: busy, this process named as its holder.
    assert refused.startswith("refused: /dev/ttyACM1 /dev/ttyACM1 is in use by this program"), \
        refused
    assert (scanned, then) == ("scanned [10] [20]", "then [20]")
    # Each adapter saw its own Tessel's opening and scans only; the refused
    # one sent nothing, and closing the first left the second's line working.
    assert [request[0] for request in Wire.read(first).requests] == [9, 2, 1]
    assert [request[0] for request in run.wire.requests] == [9, 2, 1, 1]


# Runs inside the virtual adapters' namespace: a holder process takes ttyACM1
# (as a program using it would), then the tool lists and tries it.
HELD_ELSEWHERE = """
import json, subprocess, sys
holder = subprocess.Popen(
    [sys.executable, "-c",
     "import fcntl, sys; node = open('/dev/ttyACM1', 'rb', buffering=0); "
     "fcntl.flock(node, fcntl.LOCK_EX); print('held', flush=True); sys.stdin.read()"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline() == "held\\n"
def tool(*arguments):
    done = subprocess.run([sys.executable, "-m", "tessel", *arguments], capture_output=True,
                          text=True)
    return {"status": done.returncode, "out": done.stdout, "err": done.stderr}
results = {"holder": holder.pid, "listed": tool("adapters"), "json": tool("adapters", "--json"),
           "scan": tool("scan", "--device", "/dev/ttyACM1")}
holder.stdin.close()
holder.wait()
results["after"] = tool("adapters")
print(json.dumps(results))
"""


def test_adapters_lists_nodes_links_serials_and_holders(sim: Sim, tmp_path: Path) -> None:
    run = sim.run(two_adapters(tmp_path / "first.rec"), [sys.executable, "-c", HELD_ELSEWHERE])
    assert run.returncode == 0, run.stderr
    results = json.loads(run.stdout.splitlines()[-1])
    pid = results["holder"]
    command = Path(sys.executable).name[:15]
    assert results["listed"]["status"] == 0
    header, *rows = results["listed"]["out"].splitlines()
    assert [re.split(r"\s{2,}", row) for row in (header, *rows)] == [
        ["node", "by-id link", "serial", "holder"],
        ["/dev/ttyACM0", FIRST_BY_ID, "TSL00000", "free"],
        ["/dev/ttyACM1", SECOND_BY_ID, "BENCH-B", f"in use by {pid} ({command})"],
    ]
    # Each column starts where its header does.
    for column in ("by-id link", "serial", "holder"):
        start = header.index(column)
        assert all(row[start - 2:start] == "  " and row[start] != " " for row in rows), column
    assert json.loads(results["json"]["out"]) == [
        {"node": "/dev/ttyACM0", "by_id": FIRST_BY_ID, "serial": "TSL00000", "in_use": False,
         "pid": None, "command": None},
        {"node": "/dev/ttyACM1", "by_id": SECOND_BY_ID, "serial": "BENCH-B", "in_use": True,
         "pid": pid, "command": command},
    ]
    scan = results["scan"]
    assert scan["status"] == 3
    assert scan["out"] == ""
    assert f"/dev/ttyACM1 is in use by process {pid} ({command})" in scan["err"]
    assert re.split(r"\s{2,}", results["after"]["out"].splitlines()[2])[2:] == ["BENCH-B", "free"]
    assert run.wire.requests == [], "the held adapter saw nothing"


@pytest.mark.parametrize("options", [[], ["--json"]])
def test_adapters_without_any_exits_1(sim: Sim, options: list[str]) -> None:
    run = sim.tool(["adapters", *options], ["--node", "0=other"])
    assert run.returncode == 1
    assert run.stdout == ("[]\n" if options else "")
    assert "no adapter found" in run.stderr


def test_adapters_are_listed_and_discovered_in_the_order_of_their_numbers(sim: Sim) -> None:
    # Made in another order than their numbers', and ttyACM10 sorts before
    # ttyACM3 as text; each bus has a drive of its own to tell them apart.
    layout = ["--node", "0=other", "--node", "5=other", "--adapter", "10", "--drive", "30",
              "--adapter", "3", "--drive", "20", "--adapter", "7", "--drive", "25"]
    run = sim.run(layout, ["/bin/sh", "-c", f"{sys.executable} -m tessel adapters && "
                                            f"{sys.executable} -m tessel scan"])
    assert run.returncode == 0, run.stderr
    header, *listed, scanned = run.stdout.splitlines()
    assert header.split()[0] == "node"
    assert [line.split()[0] for line in listed] == ["/dev/ttyACM3", "/dev/ttyACM7",
                                                     "/dev/ttyACM10"]
    assert scanned == "20", "the scan went to the first adapter, ttyACM3"


# Opens the adapter (found, or named), starts a program that keeps running
# (as os.system, os.posix_spawn or a C library would, without closing the
# descriptors it has), closes the adapter, and opens it again.
CHILD_STARTED_WHILE_OPEN = """
import subprocess, sys, tessel
device = sys.argv[1] or None
with tessel.Tessel("1M", False, device=device):
    child = subprocess.Popen(["cat"], stdin=subprocess.PIPE, close_fds=False)
try:
    with tessel.Tessel("1M", False, device=device) as again:
        print("opened again", again.devicePath)
except tessel.AdapterBusy as error:
    print("refused:", error)
child.stdin.close()
child.wait()
"""


@pytest.mark.parametrize("device", ["", "/dev/ttyACM0"])
def test_a_program_started_while_the_adapter_is_open_does_not_keep_it(sim: Sim,
                                                                     device: str) -> None:
    run = sim.run(["--drive", "10"], [sys.executable, "-c", CHILD_STARTED_WHILE_OPEN, device])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "opened again /dev/ttyACM0"
    # Both openings reached the adapter: reset and data rate, twice.
    assert [request[0] for request in run.wire.requests] == [9, 2, 9, 2]


OPEN_EACH_ADAPTER = """
import tessel
for node in ("/dev/ttyACM0", "/dev/ttyACM1"):
    with tessel.Tessel("1M", False, device=node):
        pass
"""


def answer_delays_us(record: Path) -> tuple[int, list[int]]:
    """How many requests the record holds, and how long after its request each
    reply that came was written (in microseconds)."""
    requests, delays, asked_at = 0, [], None
    for line in record.read_text().splitlines():
        micros, direction = line.split()[:2]
        if direction == ">":
            requests, asked_at = requests + 1, int(micros)
        elif asked_at is not None:
            delays.append(int(micros) - asked_at)
            asked_at = None
    return requests, delays


def test_latency_given_after_an_adapter_delays_that_adapters_answers_alone(
        sim: Sim, tmp_path: Path) -> None:
    first = tmp_path / "first.rec"
    latency_us = 300_000  # beyond the library's time-outs: the second adapter's answers come too late
    argv, second = sim.command(["--drive", "10", "--record", str(first),
                                "--adapter", "1", "--latency-us", str(latency_us)],
                               [sys.executable, "-c", OPEN_EACH_ADAPTER])
    done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    first_requests, first_delays = answer_delays_us(first)
    assert first_requests == len(first_delays) == 2, "the first adapter answered its opening"
    assert max(first_delays) < latency_us
    second_requests, second_delays = answer_delays_us(second)
    assert second_requests >= 1
    assert all(delay >= latency_us for delay in second_delays), second_delays
