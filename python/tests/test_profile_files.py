"""Profiles that are no profile: files `tessel apply` (and `flash --then-apply`,
which reads them alike) refuses at once, in one line and with exit 2, with
nothing sent (the virtual adapter's record); and values refused as they would
go on the wire."""

from __future__ import annotations

import os
import struct
from pathlib import Path
from typing import Callable

import pytest

from conftest import Sim

IMAGES = Path(os.environ.get("TESSEL_IMAGES", ""))


def fifo(folder: Path) -> Path:
    path = folder / "robot.toml"
    os.mkfifo(path)  # with no writer: reading it would wait for ever
    return path


def huge(folder: Path) -> Path:
    path = folder / "robot.toml"
    with path.open("wb") as out:
        out.truncate(64 << 20)  # 64 MiB of holes; /dev/zero is the endless one
    return path


def written(text: bytes) -> Callable[[Path], Path]:
    def make(folder: Path) -> Path:
        path = folder / "robot.toml"
        path.write_bytes(text)
        return path
    return make


def nested(depth: int) -> bytes:
    return b"[10]\ncurrent_limit = " + b"[" * depth + b"1" + b"]" * depth + b"\n"


HOSTILE = [
    pytest.param(fifo, "a FIFO (named pipe), not a regular file", id="fifo"),
    pytest.param(lambda folder: Path("/dev/zero"), "a character device, not a regular file",
                 id="/dev/zero"),
    pytest.param(huge, "it holds more than the 1048576 bytes (1 MiB) a profile may hold",
                 id="huge"),
    pytest.param(lambda folder: folder, "it is a folder, not a profile", id="folder"),
    pytest.param(written(nested(100_000)), "its values are nested too deeply", id="nested"),
    pytest.param(written(b"[10]\ncurrent_limit = " + b"1" * 5000 + b"\n"), "Exceeds the limit",
                 id="5000 digits"),
    pytest.param(written(b"[10]\ncurrent_limit = 1.0\n\xff\n"), "invalid start byte",
                 id="not UTF-8"),
]


def assert_refused_in_one_line(run_stderr: str, path: Path, words: str) -> None:
    lines = [line for line in run_stderr.splitlines() if line.startswith("tessel:")]
    assert "Traceback" not in run_stderr, run_stderr
    assert lines[-1].endswith("nothing was sent"), lines
    assert len(lines) == 2 and f"cannot read {path}: " in lines[0] and words in lines[0], lines


@pytest.mark.parametrize("make, words", HOSTILE)
@pytest.mark.parametrize("dry_run", [[], ["--dry-run"]], ids=["apply", "dry run"])
def test_a_file_that_is_no_profile_is_refused_at_once(sim: Sim, tmp_path: Path,
                                                      make: Callable[[Path], Path], words: str,
                                                      dry_run: list[str]) -> None:
    path = make(tmp_path)
    run = sim.tool(["apply", str(path), *dry_run])
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.wire.requests == [], "the adapter was not even opened"
    assert_refused_in_one_line(run.stderr, path, words)


@pytest.mark.parametrize("make, words", HOSTILE[:3])
def test_flash_then_apply_refuses_them_too(sim: Sim, tmp_path: Path,
                                          make: Callable[[Path], Path], words: str) -> None:
    path = make(tmp_path)
    run = sim.tool(["flash", "10", "--image", str(IMAGES / "dx45_first.bin"),
                    "--then-apply", str(path)])
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.wire.requests == []
    assert "Traceback" not in run.stderr
    assert f"--then-apply: cannot read {path}: {words}" in run.stderr


@pytest.mark.parametrize("value, refused", [
    ("1e-50", True),      # 0 A on the wire
    ("1e-44", True),      # a subnormal 32-bit float: most digits lost
    ("1.1", False),       # rounded to the float's 24 bits, and no further
    ("2.5", False),
])
def test_a_current_limit_is_judged_as_the_drive_receives_it(sim: Sim, tmp_path: Path,
                                                             value: str, refused: bool) -> None:
    path = tmp_path / "robot.toml"
    path.write_text(f"[10]\ncurrent_limit = {value}\n")
    run = sim.tool(["apply", str(path)])
    if refused:
        assert (run.returncode, run.wire.requests) == (2, []), run.stderr
        assert f"[10] current_limit: current limit {float(value)!r} A would reach the drive as " \
            in run.stderr
        return
    assert run.returncode == 0, run.stderr
    limits = [request for request in run.wire.requests_of_kind(4) if request[5] == 0x04]
    sent, = struct.unpack_from("<f", limits[0], 7)
    assert len(limits) == 1 and sent == pytest.approx(float(value), rel=1e-7)
    assert f"drive 10: current limit {value} A: done" in run.stderr


def test_a_drive_given_two_tables_is_named(sim: Sim, tmp_path: Path) -> None:
    # [10] and ["0x0a"] are two keys to TOML, one drive to the tool.
    path = tmp_path / "robot.toml"
    path.write_text('[10]\ncurrent_limit = 1.0\n["0x0a"]\ncurrent_limit = 2.0\n')
    run = sim.tool(["apply", str(path)])
    assert (run.returncode, run.wire.requests) == (2, []), run.stderr
    assert f"tessel: {path}: [0x0a]: drive 10 has a table already" in run.stderr.splitlines()
