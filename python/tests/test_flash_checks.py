"""What `tessel flash` adds to the flasher's forms, judged by what the virtual
drives hold afterwards (--flash-dir) and what the virtual adapter received
(--record): the upload started over from init after a refused page, the check
that the new application answers after boot, the drives --all finds waiting
in their bootloader, the result lines and JSON document, and --then-apply."""

from __future__ import annotations

import json
import re
import struct
from pathlib import Path

import pytest

from conftest import Sim, SimRun, Wire, hex_bytes
from test_flash import FIRST, IMAGES, PAGE, flash_run, padded

HEX = str(IMAGES / "dx45_first.hex")
PAGES = len(padded(FIRST)) // PAGE  # 36

INIT, BOOT, DIAGNOSTIC, ENTER = 0xA1, 0xA3, 0x69, 0x13


def to_drive(request: bytes, drive: int) -> bool:
    return request[:1] == b"\x04" and int.from_bytes(request[3:5], "little") == drive


def commands_to(wire: Wire, drive: int, code: int) -> list[int]:
    """The positions (in the requests) of the frames to `drive` whose payload
    begins with `code` (a 5-byte bootloader command or a drive command)."""
    return [index for index, request in enumerate(wire.requests)
            if to_drive(request, drive) and request[5] == code and request[1] in (2, 5)]


def result_lines(run: SimRun) -> dict[int, str]:
    lines = run.stdout.splitlines()
    return {int(line.split()[0]): line for line in lines}


UPDATED = re.compile(rf"(\d+) updated: {PAGES} pages, (\d+) tr(?:y|ies)(, from its bootloader)?, "
                     r"application answered after \d+\.\d{3} s")


def updated(line: str) -> re.Match[str]:
    """The line read as a drive's "updated" result line; fails on any other line."""
    match = UPDATED.fullmatch(line)
    assert match is not None, line
    return match


@pytest.mark.parametrize("fault", ["wrong=write@3", "corrupt=3/5", "silent=chunk@3/7",
                                   "wrong=page-program"])
def test_a_page_refused_once_starts_over_from_init_and_the_drive_holds_the_image(
        sim: Sim, tmp_path: Path, fault: str) -> None:
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", HEX], drives=(f"10:{fault}",))
    assert run.returncode == 0, run.stderr
    assert updated(run.stdout.strip()).group(2) == "2", run.stdout
    assert flashes[10] == padded(FIRST)
    inits = commands_to(run.wire, 10, INIT)
    assert len(inits) == 2
    # From init again, not from the enter command: the drive is in its bootloader.
    assert len(commands_to(run.wire, 10, ENTER)) == 1
    assert "starting over from the init command (try 2 of 3)" in run.stderr


@pytest.mark.parametrize("drive, retries, tries, page, which", [
    ("10:corrupt=3/5:always", [], 3, 3, ", on each of 3 tries"),
    ("10:corrupt=3/5:always", ["--retries", "0"], 1, 3, ""),
    ("10:corrupt=3/5:always", ["--retries", "4"], 5, 3, ", on each of 5 tries"),
    # Page 3 refused once, then page 4 on every try: the tries did not fail alike.
    ("10:corrupt=3/5,corrupt=4/0:always", [], 3, 4, " (try 3)"),
])
def test_a_page_refused_always_fails_naming_the_page_the_step_and_the_next_command(
        sim: Sim, tmp_path: Path, drive: str, retries: list[str], tries: int, page: int,
        which: str) -> None:
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", HEX, *retries], drives=(drive,))
    assert run.returncode == 1, run.stderr
    assert run.stdout == (f"10 failed: page {page}: its write command (the page's CRC) was "
                          f"refused{which}; next: tessel flash 10 --wait --image {HEX}\n")
    assert len(commands_to(run.wire, 10, INIT)) == tries
    assert commands_to(run.wire, 10, BOOT) == []
    # The pages before the refused one, rewritten by each try.
    assert flashes[10] == padded(FIRST)[:page * PAGE]


@pytest.mark.parametrize("retries", ["-1", "11", "two"])
def test_retries_out_of_range_exit_2_and_send_nothing(sim: Sim, tmp_path: Path,
                                                      retries: str) -> None:
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", HEX, "--retries", retries])
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert "--retries" in run.stderr
    assert run.wire.requests == []
    assert flashes[10] == b""


@pytest.mark.parametrize("drive, updated", [
    # Acknowledges the boot command but its application never starts.
    ("10:bootloader-only", False),
    # Answers the boot command wrongly ("OK!"), but its application starts.
    ("10:ok-extra=boot", True),
])
def test_the_application_must_answer_after_boot_whatever_the_boot_command_got(
        sim: Sim, tmp_path: Path, drive: str, updated: bool) -> None:
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", HEX, "--app-timeout", "0.5"],
                             drives=(drive,))
    assert flashes[10] == padded(FIRST)
    [boot] = commands_to(run.wire, 10, BOOT)
    asked = [index for index in commands_to(run.wire, 10, DIAGNOSTIC) if index > boot]
    assert asked, "the application was never asked after the boot command"
    if updated:
        assert run.returncode == 0, run.stderr
        assert UPDATED.fullmatch(run.stdout.strip()), run.stdout
        assert "[TESSEL] Error while sending boot command!" in run.stderr
    else:
        assert run.returncode == 1, run.stderr
        assert run.stdout == (
            f"10 failed: all {PAGES} pages taken and the boot command sent, but its application "
            "did not answer at 1M within 0.5 s (still in its bootloader?); "
            f"next: tessel flash 10 --wait --image {HEX}\n")
        assert run.stderr.endswith(
            "[TESSEL] Update failed. Please check the connections and try again.\n")
        assert len(asked) >= 2, "asked once only: no waiting for the application"


def test_all_finds_drives_waiting_in_their_bootloader_at_1m_and_names_the_others(
        sim: Sim, tmp_path: Path) -> None:
    # 10 runs its application at the bus's 2M, 11 waits in its bootloader
    # (1M), 12 runs its application at 1M: on this bus it is named, not flashed.
    run, flashes = flash_run(sim, tmp_path, ["--all", "--baud", "2M", "--image", HEX],
                             drives=("10:rate=2", "11:rate=2,bootloader", "12"))
    assert run.returncode == 1, run.stderr
    lines = result_lines(run)
    assert sorted(lines) == [10, 11, 12]
    assert not updated(lines[10]).group(3)
    assert updated(lines[11]).group(3) == ", from its bootloader"
    assert lines[12] == ("12 failed: not flashed: its application answers at 1M, not at the "
                         f"bus's 2M; next: tessel flash 12 --image {HEX}")
    assert flashes[10] == flashes[11] == padded(FIRST)
    assert flashes[12] == b""
    assert commands_to(run.wire, 11, ENTER) == []  # from its bootloader
    assert run.stderr.endswith("[TESSEL] Update successful for drives: [10] [11] \n")


def test_all_flashes_a_bus_of_only_bootloader_drives(sim: Sim, tmp_path: Path) -> None:
    run, flashes = flash_run(sim, tmp_path, ["--all", "--baud", "5M", "--image", HEX],
                             drives=("20:rate=5,bootloader",))
    assert run.returncode == 0, run.stderr
    assert updated(run.stdout.strip()).group(1) == "20"
    assert flashes[20] == padded(FIRST)


def test_json_document_for_the_run(sim: Sim, tmp_path: Path) -> None:
    run, flashes = flash_run(sim, tmp_path, ["--all", "--image", HEX, "--json", "--retries", "1"],
                             drives=("10:wrong=write@2", "11:wrong=write@4:always"))
    assert run.returncode == 1, run.stderr
    [line] = run.stdout.splitlines()
    document = json.loads(line)
    drives = {entry["id"]: entry for entry in document.pop("drives")}
    assert document == {"image": HEX, "image_pages": PAGES, "bus_rate": "1M", "retries": 1,
                        "interrupted": []}
    updated, failed = drives[10], drives[11]
    assert (updated["result"], updated["pages"], updated["tries"]) == ("updated", PAGES, 2)
    assert (failed["result"], failed["pages"], failed["tries"]) == ("failed", 4, 2)
    assert (failed["failed_step"], failed["failed_page"]) == ("page CRC", 4)
    assert failed["next"] == f"tessel flash 11 --wait --image {HEX}"
    assert failed["application_s"] is None and updated["failed_step"] is None
    for entry in (updated, failed):
        assert isinstance(entry["seconds"], float) and entry["seconds"] > 0
    assert isinstance(updated["application_s"], float) and updated["application_s"] >= 0
    # What the drives hold agrees with the pages the document gives.
    assert len(flashes[10]) == updated["pages"] * PAGE
    assert len(flashes[11]) == failed["pages"] * PAGE


def limit_frame(drive: int, amps: float) -> bytes:
    return hex_bytes(f"04 06 01 {drive:02x} 00 04 00") + struct.pack("<f", amps)


PROFILE = """
[10]
current_limit = 2.5
mode = "position"
[11]
current_limit = 1.5
"""


def test_then_apply_sends_each_updated_drives_table_after_its_check(sim: Sim,
                                                                    tmp_path: Path) -> None:
    profile = tmp_path / "robot.toml"
    profile.write_text(PROFILE)
    run, flashes = flash_run(sim, tmp_path, ["--all", "--image", HEX, "--then-apply",
                                             str(profile)],
                             drives=("10", "11:corrupt=1/1:always"))
    assert run.returncode == 1, run.stderr
    lines = result_lines(run)
    assert lines[10].endswith(f"; profile: {profile} applied")
    assert lines[11].startswith("11 failed: page 1")
    sent = run.wire.requests
    [limit] = [index for index, request in enumerate(sent)
               if request.startswith(limit_frame(10, 2.5))]
    # Only once the new application answered its check after the boot command.
    [boot] = commands_to(run.wire, 10, BOOT)
    checks = [index for index in commands_to(run.wire, 10, DIAGNOSTIC) if index > boot]
    assert checks and limit > checks[0]
    assert any(request.startswith(hex_bytes("04 03 01 0a 00 02 00 01")) for request in sent)
    # A drive whose update failed is sent nothing of the profile.
    assert not any(request.startswith(limit_frame(11, 1.5)) for request in sent)
    assert flashes[10] == padded(FIRST)


def test_then_apply_that_the_drive_refuses_fails_the_run(sim: Sim, tmp_path: Path) -> None:
    profile = tmp_path / "robot.toml"
    profile.write_text("[10]\ncurrent_limit = 2.5\n")
    # The drive takes its image but refuses the current limit (drive command 0x04).
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", HEX, "--then-apply", str(profile)],
                             drives=("10:cmd-fail=0x04/status0",))
    assert run.returncode == 1, run.stderr
    assert UPDATED.match(run.stdout), run.stdout
    assert run.stdout.rstrip().endswith(f"; profile: {profile} not applied: setting the current "
                                        "limit (current limit 2.5 A) failed: the drive refused "
                                        "or did not answer")
    assert any(request.startswith(limit_frame(10, 2.5)) for request in run.wire.requests)
    assert flashes[10] == padded(FIRST)


def test_then_apply_with_a_bad_profile_exits_2_and_sends_nothing(sim: Sim,
                                                                 tmp_path: Path) -> None:
    profile = tmp_path / "robot.toml"
    profile.write_text('[10]\ncurrent_limit = 1e9\nmode = "fast"\n')
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", HEX, "--then-apply", str(profile)])
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.wire.requests == []
    assert flashes[10] == b""
    said = run.stderr.splitlines()
    for where in ("current_limit", "mode"):
        assert sum(line.startswith(f"tessel: --then-apply: {profile}: [10] {where}: ")
                   for line in said) == 1, (where, said)
    assert said[-1] == "tessel: nothing was sent"


WHERE_IT_STOPPED = """
import sys, tessel
image = tessel.read_image(sys.argv[1])
with tessel.Tessel("1M", False) as adapter:
    uploader = tessel.Uploader(adapter, image)
    for _ in range(2):
        print(uploader.perform(10, True), uploader.failed_step, uploader.failed_page,
              uploader.failedStep == uploader.failed_step)
"""


@pytest.mark.parametrize("fault, stopped", [
    ("silent=init", ["False init None True", "True None None True"]),
    ("wrong=chunk@2/31", ["False page data 2 True", "True None None True"]),
    ("corrupt=4/0:always", ["False page CRC 4 True"] * 2),
])
def test_the_uploader_says_where_each_perform_stopped(sim: Sim, fault: str,
                                                      stopped: list[str]) -> None:
    run = sim.python(WHERE_IT_STOPPED.replace("sys.argv[1]", repr(HEX)),
                     sim_options=["--drive", f"10:bootloader,{fault}"])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-2:] == stopped
