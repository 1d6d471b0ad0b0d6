"""tessel-sim run on a terminal and under a supervisor: Ctrl-C and the signals
that end a program reach the command once, tessel-sim waits for it and ends with
its status, and nothing is left behind: no process, no folder in TMPDIR."""

from __future__ import annotations

import os
import pty
import select
import shlex
import signal
import sys
import time
import uuid
from pathlib import Path
from typing import Optional

import pytest

from conftest import Sim, Wire, hex_bytes

DRIVE_10_DISABLE = "04 03 01 0a 00 01 00 00"
INTERRUPT_CHARACTER = b"\x03"

# Reads a line from the terminal first, which only a process in the terminal's
# foreground can do (one in the background is stopped by SIGTTIN), then notes
# every signal that ends a program. A second delivery of the same signal (from
# tessel-sim passing on what the terminal gave the command already) would
# come within tessel-sim's next look at its signals, 20 ms later; the counter
# waits well beyond that and then ends by the first signal it got.
COUNTER = """
import os, signal, sys, time
got = []
for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
    signal.signal(number, lambda n, _frame: got.append(n))
sys.stdin.readline()
print("ready", flush=True)
while not got:
    time.sleep(0.01)
time.sleep(0.5)
print("got", *got, flush=True)
signal.signal(got[0], signal.SIG_DFL)
os.kill(os.getpid(), got[0])
"""


class Terminal:
    """tessel-sim started as a terminal's session leader, as a login shell
    starts a program: the pty is its standard input, output and controlling
    terminal."""

    def __init__(self, argv: list[str], env: dict[str, str]) -> None:
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.output = b""

    def wait_for(self, text: str, limit_s: float = 60) -> None:
        deadline = time.monotonic() + limit_s
        while text.encode() not in self.output:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"no {text!r} in {self.output!r}"
            if not self.read(remaining):
                raise AssertionError(f"output ended without {text!r}: {self.output!r}")

    def read(self, wait_s: float) -> bool:
        """Takes what the terminal shows within `wait_s`; False at its end."""
        ready, _, _ = select.select([self.master], [], [], wait_s)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # EIO: no process has the terminal open any more
            return False
        self.output += chunk
        return bool(chunk)

    def type(self, data: bytes) -> None:
        os.write(self.master, data)

    def finish(self, limit_s: float = 60) -> int:
        """Reads to the end and returns tessel-sim's wait status."""
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline and self.read(deadline - time.monotonic()):
            pass
        while True:
            ended, status = os.waitpid(self.pid, os.WNOHANG)
            if ended:
                self.pid = 0
                return status
            assert time.monotonic() < deadline, f"tessel-sim did not end: {self.output!r}"
            time.sleep(0.01)

    def close(self) -> None:
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.pid = 0
        os.close(self.master)


def processes_marked(mark: str) -> list[str]:
    found = []
    for environ in Path("/proc").glob("[0-9]*/environ"):
        try:
            if f"TESSEL_SIGNAL_TEST={mark}".encode() in environ.read_bytes().split(b"\0"):
                found.append(environ.parent.name)
        except OSError:
            pass
    return found


def deliver(terminal: Terminal, how: str) -> None:
    if how == "interrupt character":
        terminal.type(INTERRUPT_CHARACTER)
    elif how == "SIGINT to the foreground group":
        os.killpg(os.tcgetpgrp(terminal.master), signal.SIGINT)
    else:  # a signal to tessel-sim alone
        os.kill(terminal.pid, getattr(signal, how.split()[0]))


def end_marked(mark: str) -> None:
    """Ends what a failed run left, so that a failure leaves nothing either."""
    for pid in processes_marked(mark):
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass


def run_on_terminal(sim: Sim, tmp_path: Path, command: list[str], how: str,
                    ready: str, before: Optional[bytes] = None) -> tuple[int, Terminal, Wire]:
    """Runs `command` under tessel-sim on a terminal, delivers `how` once
    `ready` is shown, and checks that nothing of the run is left."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    mark = uuid.uuid4().hex
    argv, record = sim.command(["--drive", "10"], command)
    env = {**os.environ, "TMPDIR": str(folder), "TESSEL_SIGNAL_TEST": mark}
    terminal = Terminal(argv, env)
    try:
        if before is not None:
            terminal.type(before)
        terminal.wait_for(ready)
        deliver(terminal, how)
        status = terminal.finish()
        left = processes_marked(mark)
    finally:
        end_marked(mark)
        terminal.close()
    assert left == [], terminal.output
    assert list(folder.iterdir()) == [], "tessel-sim left its folders"
    return status, terminal, Wire.read(record)


@pytest.mark.parametrize("how, number", [
    ("interrupt character", signal.SIGINT),
    ("SIGINT to the foreground group", signal.SIGINT),
    ("SIGTERM to tessel-sim", signal.SIGTERM),
    ("SIGHUP to tessel-sim", signal.SIGHUP),
    ("SIGQUIT to tessel-sim", signal.SIGQUIT),
])
def test_the_command_gets_the_signal_once_and_its_status_is_the_end(
        sim: Sim, tmp_path: Path, how: str, number: int) -> None:
    status, terminal, _wire = run_on_terminal(sim, tmp_path, [sys.executable, "-c", COUNTER],
                                              how, "ready", before=b"go\n")
    assert (os.WIFEXITED(status), os.WEXITSTATUS(status)) == (True, 128 + number), \
        terminal.output
    assert f"got {int(number)}\r\n".encode() in terminal.output, terminal.output


@pytest.mark.parametrize("how", ["interrupt character", "SIGTERM to tessel-sim"])
def test_monitor_through_the_virtual_adapter_disables_its_drive(sim: Sim, tmp_path: Path,
                                                                how: str) -> None:
    status, terminal, wire = run_on_terminal(
        sim, tmp_path, [sys.executable, "-m", "tessel", "monitor", "10", "--enable",
                        "--stale-after", "10"], how, "0x")
    assert (os.WIFEXITED(status), os.WEXITSTATUS(status)) == (True, 130), terminal.output
    assert b"tessel: interrupted; drive 10 disabled" in terminal.output, terminal.output
    assert b"the adapter is gone" not in terminal.output
    requests = wire.requests
    kinds = [request[0] for request in requests]
    assert kinds.count(7) == 1, "one end frame"
    # The drive it enabled is disabled once the loop has ended (before the
    # watchdog it armed for the run is set back).
    after_end = requests[kinds.index(7) + 1:]
    assert after_end and after_end[0].startswith(hex_bytes(DRIVE_10_DISABLE))


def test_ctrl_z_stops_tessel_sim_with_its_command_and_fg_continues_both(sim: Sim,
                                                                          tmp_path: Path) -> None:
    folder = tmp_path / "tmp"
    folder.mkdir()
    mark = uuid.uuid4().hex
    argv, _record = sim.command(["--drive", "10"],
                                ["/bin/sh", "-c", "echo started; read line; echo done $line"])
    inputrc = tmp_path / "inputrc"  # the shell's echo, without bracketed-paste escapes
    inputrc.write_text("set enable-bracketed-paste off\n")
    env = {**os.environ, "TMPDIR": str(folder), "TESSEL_SIGNAL_TEST": mark, "PS1": "$ ",
           "INPUTRC": str(inputrc)}
    shell = Terminal(["/bin/bash", "--norc", "--noprofile", "-i"], env)  # with job control
    try:
        shell.wait_for("$ ")
        shell.type(f"{shlex.join(argv)}\n".encode())
        shell.wait_for("started\r\n")
        shell.type(b"\x1a")
        shell.wait_for("Stopped")  # the shell's job, tessel-sim's group, is stopped
        shell.type(b"fg; echo after=$?\n")
        # The command has the terminal again: what is typed now is its line.
        shell.wait_for("fg; echo after=$?\r\n" + shlex.join(argv) + "\r\n")
        shell.type(b"going on\n")
        shell.wait_for("after=")
        shell.type(b"exit\n")
        shell.finish()
        left = processes_marked(mark)
    finally:
        end_marked(mark)
        shell.close()
    assert b"done going on\r\n" in shell.output and b"after=0\r\n" in shell.output, shell.output
    assert left == [] and list(folder.iterdir()) == []
