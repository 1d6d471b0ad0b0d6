"""`tessel send`: the pass-through frame the virtual adapter received, byte
for byte, and the drive's answer as the adapter sent it back; the guards
that keep a frame from being sent at all."""

from __future__ import annotations

import json
import sys

import pytest

from conftest import Sim

PASS_THROUGH = 4
FRAME_LENGTH = 69


def frame(drive_id: int, payload: bytes, timeout_byte: int) -> bytes:
    header = bytes([PASS_THROUGH, len(payload), timeout_byte, drive_id & 0xFF, drive_id >> 8])
    return (header + payload).ljust(FRAME_LENGTH, b"\0")


BOOT_INIT = bytes.fromhex("a100500008")

# Drives, arguments, the frame the adapter must receive, whether the drive answers.
EXCHANGES = [
    ("diagnostic", ["--drive", "10"], ["10", "69"], frame(10, b"\x69", 97), True),
    ("hex-id-and-words", ["--drive", "300"], ["0x12c", "69", "00"], frame(300, b"\x69\x00", 97),
     True),
    ("bootloader-init", ["--drive", "10:bootloader"], ["10", "a1:00:50:00:08", "--timeout", "50"],
     frame(10, BOOT_INIT, 47), True),
    ("a-whole-chunk", ["--drive", "10:bootloader"], ["10", "5a" * 64, "--timeout", "258"],
     frame(10, b"\x5a" * 64, 255), True),
    ("no-such-drive", ["--drive", "10"], ["11", "69"], frame(11, b"\x69", 97), False),
    ("empty-payload", ["--drive", "10"], ["10", ""], frame(10, b"", 97), False),
]


@pytest.mark.parametrize("drives, arguments, sent, answers", [row[1:] for row in EXCHANGES],
                         ids=[row[0] for row in EXCHANGES])
def test_the_frame_sent_and_the_answer_printed(sim: Sim, drives: list[str], arguments: list[str],
                                               sent: bytes, answers: bool) -> None:
    run = sim.tool(["send", *arguments], drives)
    [request] = run.wire.requests_of_kind(PASS_THROUGH)
    assert request == sent
    reply = run.wire.reply_to(run.wire.requests.index(request))
    assert reply is not None and reply[0] == PASS_THROUGH
    if answers:
        assert reply[1] == 1
        assert run.returncode == 0, run.stderr
        assert run.stdout == " ".join(f"{byte:02x}" for byte in reply[2:]) + "\n"
    else:
        assert reply == bytes([PASS_THROUGH, 0])
        assert run.returncode == 1
        assert run.stdout == ""
        assert f"drive {sent[3] | sent[4] << 8}: no answer: " in run.stderr


def test_json_carries_what_was_sent_and_the_answer(sim: Sim) -> None:
    run = sim.tool(["send", "10", "a1 00 50 00 08", "--json"], ["--drive", "10:bootloader"])
    assert run.returncode == 0, run.stderr
    [request] = run.wire.requests_of_kind(PASS_THROUGH)
    reply = run.wire.reply_to(run.wire.requests.index(request))
    assert reply is not None
    assert json.loads(run.stdout) == {"id": 10, "sent": "a100500008", "answer": reply[2:].hex(),
                                      "problem": None}


@pytest.mark.parametrize("arguments, words", [
    (["2048", "69"], "drive id 2048 is outside 0..2047"),
    (["10", "00" * 65], "65 bytes: a pass-through frame carries at most 64"),
    (["10", "00" * 40, "00" * 25], "65 bytes: a pass-through frame carries at most 64"),
    (["10", "6"], "'6' is not hex bytes"),
    (["10", "zz"], "'zz' is not hex bytes"),
    (["10", "69", "--timeout", "259"], "time-out 259 ms is outside 3..258"),
    (["10", "69", "--timeout", "2"], "time-out 2 ms is outside 3..258"),
])
def test_a_guard_refuses_before_anything_is_sent(sim: Sim, arguments: list[str],
                                                 words: str) -> None:
    run = sim.tool(["send", *arguments])
    assert run.returncode == 2
    assert words in run.stderr
    assert run.wire.requests == []


HOLDER = """
import subprocess, sys, tessel
with tessel.Tessel("1M", False):
    done = subprocess.run([sys.executable, "-m", "tessel", "send", "10", "69"],
                          capture_output=True, text=True)
print(done.returncode)
print(done.stderr, end="")
"""


def test_refused_while_another_program_holds_the_adapter(sim: Sim) -> None:
    run = sim.run(["--drive", "10"], [sys.executable, "-c", HOLDER])
    status, *stderr = run.stdout.splitlines()
    assert status == "3", run.stdout + run.stderr
    assert any("in use by" in line for line in stderr), stderr
    assert run.wire.requests_of_kind(PASS_THROUGH) == []
