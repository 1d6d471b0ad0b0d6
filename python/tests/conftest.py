"""Fixtures for the tests of the tessel module and tool.

The suite runs under `tessel-sim run --drive 10 --drive 11 -- python3 -m pytest`,
so /dev/ttyACM0 is a virtual adapter with two virtual drives (the `adapter`
fixture). A test that needs another bus, a fault, or what crossed the wire
starts tessel-sim again inside (the `sim` fixture): the inner run gets its own
virtual adapter and writes its wire record, which the test then reads.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator, Optional, Sequence

import pytest

import tessel

REPOSITORY = Path(__file__).resolve().parents[2]
# An inner run that hangs is killed by tessel-sim itself.
INNER_RUN_LIMIT_MS = 60_000
ONE_DRIVE = ("--drive", "10")


def find_built(variable: str, pattern: str, what: str) -> Path:
    """The path the build hands the tests in `variable`.

    ctest always sets the variable, and then it is the only answer: a value that
    names nothing fails rather than falling back to another build's folder. Only
    by hand (pytest run without the variable) is the source tree searched, and
    the folder picked is said, since it may be a stale or another kind of build.
    """
    if variable in os.environ:
        named = Path(os.environ[variable])
        if not os.environ[variable] or not named.exists():
            pytest.fail(f"{what} not found: {variable}={os.environ[variable]!r}, "
                        "as the build set it, names nothing")
        return named
    candidates = sorted(REPOSITORY.glob(pattern))
    if not candidates:
        pytest.fail(f"{what} not found: set {variable} or build the project")
    warnings.warn(f"{variable} is not set: using {what} from {candidates[0]} "
                  f"(the first of {len(candidates)} build folders that have it)")
    return candidates[0]


def find_tessel_sim() -> Path:
    return find_built("TESSEL_SIM", "build*/sim/tessel-sim", "tessel-sim")


@dataclass
class Wire:
    """What the virtual adapter saw and said, from its --record file."""

    events: list[tuple[str, bytes]] = field(default_factory=list)

    @classmethod
    def read(cls, path: Path) -> "Wire":
        wire = cls()
        for line in path.read_text().splitlines():
            _micros, direction, *hex_bytes = line.split()
            wire.events.append((direction, bytes(int(byte, 16) for byte in hex_bytes)))
        return wire

    @property
    def requests(self) -> list[bytes]:
        return [data for direction, data in self.events if direction == ">"]

    def requests_of_kind(self, *kinds: int) -> list[bytes]:
        return [data for data in self.requests if data and data[0] in kinds]

    def reply_to(self, request_index: int) -> Optional[bytes]:
        """The adapter's reply to the request_index-th request, if it gave one."""
        seen = -1
        for position, (direction, _data) in enumerate(self.events):
            if direction == ">":
                seen += 1
                if seen == request_index:
                    following = self.events[position + 1:position + 2]
                    return following[0][1] if following and following[0][0] == "<" else None
        return None


@dataclass
class SimRun:
    returncode: int
    stdout: str
    stderr: str
    wire: Wire


class Sim:
    """Runs a command under a virtual adapter of its own and collects the record."""

    def __init__(self, program: Path, folder: Path) -> None:
        self.program = program
        self.folder = folder
        self.runs = 0

    def command(self, sim_options: Sequence[str],
                command: Sequence[str]) -> tuple[list[str], Path]:
        """tessel-sim's command line for `command`, and where its record will be."""
        self.runs += 1
        record = self.folder / f"wire-{self.runs}.rec"
        return ([str(self.program), "run", "--timeout-ms", str(INNER_RUN_LIMIT_MS), *sim_options,
                 "--record", str(record), "--", *command], record)

    def run(self, sim_options: Sequence[str], command: Sequence[str]) -> SimRun:
        argv, record = self.command(sim_options, command)
        done = subprocess.run(argv, capture_output=True, text=True,
                              timeout=INNER_RUN_LIMIT_MS / 1000 + 30)
        wire = Wire.read(record) if record.exists() else Wire()
        return SimRun(done.returncode, done.stdout, done.stderr, wire)

    def python(self, script: str, sim_options: Sequence[str] = ONE_DRIVE) -> SimRun:
        return self.run(sim_options, [sys.executable, "-c", script])

    def tool(self, arguments: Sequence[str], sim_options: Sequence[str] = ONE_DRIVE) -> SimRun:
        return self.run(sim_options, [sys.executable, "-m", "tessel", *arguments])


def child_of(pid: int) -> int:
    """The process tessel-sim started (its only child)."""
    children = Path(f"/proc/{pid}/task/{pid}/children")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        found = children.read_text().split()
        if found:
            return int(found[0])
        time.sleep(0.01)
    raise AssertionError("tessel-sim started no command")


def folder_for_anyone(prefix: str) -> Path:
    """A new folder that any user may reach and read.

    The build folder and pytest's own folders may lie where only their owner
    can read (a packager's build under a home folder); what an unprivileged
    session of a test must read goes here instead. The caller removes it.
    """
    folder = Path(tempfile.mkdtemp(prefix=prefix, dir="/var/tmp"))
    folder.chmod(0o755)
    return folder


@pytest.fixture(scope="session")
def module_for_anyone() -> Iterator[Path]:
    """A copy of the built module that any user may import (PYTHONPATH)."""
    folder = folder_for_anyone("tessel-module-")
    try:
        shutil.copytree(Path(tessel.__file__).parent, folder / "tessel",
                        ignore=shutil.ignore_patterns("__pycache__"))
        for path in folder.rglob("*"):
            path.chmod(0o755)
        yield folder
    finally:
        shutil.rmtree(folder)


@pytest.fixture
def sim(tmp_path: Path) -> Sim:
    return Sim(find_tessel_sim(), tmp_path)


@pytest.fixture(scope="module")
def module_sim(tmp_path_factory: pytest.TempPathFactory) -> Sim:
    return Sim(find_tessel_sim(), tmp_path_factory.mktemp("sim"))


@pytest.fixture
def adapter() -> Iterator[tessel.Tessel]:
    """The virtual adapter the suite runs under (drives 10 and 11)."""
    with tessel.Tessel("1M", False) as opened:
        yield opened


def drive_states(path: Path) -> dict[int, dict[str, str]]:
    """tessel-sim's --drive-state file: each drive's fields by id."""
    states = {}
    for line in path.read_text().splitlines():
        drive_id, *fields = line.split()
        states[int(drive_id)] = dict(field.split("=", 1) for field in fields)
    return states

def end_sim_run(process: subprocess.Popen) -> None:
    """Ends a tessel-sim run a test left going (it failed midway): SIGTERM
    first, so that tessel-sim ends its command and removes its folders, and
    SIGKILL only when it does not end."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()

def hex_bytes(text: str) -> bytes:
    return bytes.fromhex(text)
