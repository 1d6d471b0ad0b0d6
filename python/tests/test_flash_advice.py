"""`tessel flash` when things go wrong around the upload: an adapter that
vanishes at any step ends the run with status 3 and the adapter-gone line,
and a drive whose bootloader never answered gets the next step that fits
what the tool's scans heard (a mistyped id, a bus at another rate, or a
drive that needs a power cycle). Judged by what the virtual adapter received
and what the virtual drives hold."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Callable, Optional, Union

import pytest

from conftest import Sim, Wire
from test_flash import FIRST, IMAGES, PAGE, flash_run, padded
from test_flash_checks import BOOT, DIAGNOSTIC, commands_to, limit_frame

HEX = str(IMAGES / "dx45_first.hex")
GONE = "tessel: the adapter is gone: writing to it failed (unplugged?)\n"
PROFILE = "[10]\ncurrent_limit = 2.5\n"


def first_check_after_boot(wire: Wire) -> int:
    [boot] = commands_to(wire, 10, BOOT)
    return next(index for index in commands_to(wire, 10, DIAGNOSTIC) if index > boot)


def first_profile_command(wire: Wire) -> int:
    return next(index for index, request in enumerate(wire.requests)
                if request.startswith(limit_frame(10, 2.5)))


# Where the adapter vanishes: the N-th request (counted from 1) goes out and is
# never answered, and every write after it fails, as when the cable is pulled.
# A function finds the request in a run of the same command without the fault.
VanishAt = Union[int, Callable[[Wire], int]]


@pytest.mark.parametrize("arguments, drives, vanish_at, out, flashed", [
    # Its reset is never answered, and the data-rate request finds it gone.
    (["10"], ("10",), 1, "", b""),
    # Its data-rate request is never answered: one more request finds it gone.
    (["10"], ("10",), 2, "", b""),
    # The bus scan (reset, data rate, scan) is never answered.
    (["--all"], ("10", "11"), 3, "", b""),
    # A chunk of page 0 is never answered: the line hung up as it went, so
    # the adapter is known gone there and no restart is made.
    (["10"], ("10",), 20, "10 failed: the adapter is gone (unplugged?); page 0: a chunk of its "
                          "data was not acknowledged; next: tessel flash 10 --wait --image FILE\n",
     b""),
    # The same with no restart: a request more tells.
    (["10", "--retries", "0"], ("10",), 20,
     "10 failed: the adapter is gone (unplugged?); page 0: a chunk of its data was not "
     "acknowledged; next: tessel flash 10 --wait --image FILE\n", b""),
    # Waiting for a bootloader: the try whose init went unanswered as the
    # line hung up is the last.
    (["30", "--wait"], ("30:off-tries=1000",), 12,
     "30 failed: the adapter is gone (unplugged?); no bootloader answered the init command, on "
     "each of 5 tries; next: tessel flash 30 --wait --image FILE\n", b""),
    # The first drive's enter command: the drives after it are named, not tried.
    (["--all"], ("10", "11", "12"), 4,
     "10 failed: the adapter is gone (unplugged?); no bootloader answered the init command; "
     "next: tessel flash 10 --wait --image FILE\n"
     "11 failed: not flashed: the adapter is gone (unplugged?)\n"
     "12 failed: not flashed: the adapter is gone (unplugged?)\n", b""),
    # The first request of the check after boot.
    (["10"], ("10",), first_check_after_boot,
     "10 failed: the adapter is gone (unplugged?); all 36 pages taken and the boot command sent, "
     "but the adapter went before its application answered; next: tessel flash 10 --wait "
     "--image FILE\n", padded(FIRST)),
    # The profile's first command, once the drive answered in its application.
    (["10", "--then-apply", "PROFILE"], ("10",), first_profile_command,
     "10 updated: 36 pages, 1 try, application answered after S s; profile: PROFILE not applied: "
     "the adapter is gone (unplugged?)\n", padded(FIRST)),
    # The scan for a drive no bootloader answered for (reset, data rate, enter,
    # 1M, init, the bus's rate, then the scan).
    (["12"], ("10",), 7, "12 failed: the adapter is gone (unplugged?); no bootloader answered the "
                         "init command; next: tessel flash 12 --wait --image FILE\n", None),
], ids=["reset", "data rate", "bus scan", "upload", "upload, no restart", "wait form",
        "all drives", "check after boot", "then-apply", "scan after init"])
def test_an_adapter_that_vanishes_at_any_step_ends_the_run_with_status_3(
        sim: Sim, tmp_path: Path, arguments: list[str], drives: tuple[str, ...],
        vanish_at: VanishAt, out: str, flashed: Optional[bytes]) -> None:
    profile = tmp_path / "robot.toml"
    profile.write_text(PROFILE)
    arguments = [str(profile) if word == "PROFILE" else word for word in arguments]
    command = [*arguments, "--image", HEX]
    if callable(vanish_at):
        clean, _ = flash_run(sim, tmp_path, command, drives)
        assert clean.returncode == 0, clean.stderr
        vanish_at = vanish_at(clean.wire) + 1
    options = [word for drive in drives for word in ("--drive", drive)]
    folder = tmp_path / "flash"
    folder.mkdir()
    run = sim.tool(["flash", *command], sim_options=[*options, "--fault", f"@{vanish_at}:vanish",
                                                     "--flash-dir", str(folder)])
    assert run.returncode == 3, run.stderr
    assert run.stderr.endswith(GONE), run.stderr
    said = run.stdout.replace(HEX, "FILE").replace(str(profile), "PROFILE")
    assert re_seconds(said) == out
    # Nothing reached the adapter after the request it vanished at.
    assert len(run.wire.requests) == vanish_at
    if flashed is not None:
        assert (folder / f"drive-{drives[0].split(':')[0]}.bin").read_bytes() == flashed


def re_seconds(text: str) -> str:
    """The result lines with the application's answer time as S."""
    return re.sub(r"after \d+\.\d{3} s", "after S s", text)


RATE_FRAMES = {"1M": b"\x02\x01", "2M": b"\x02\x02", "5M": b"\x02\x05", "8M": b"\x02\x08"}


def rates_scanned(wire: Wire) -> list[str]:
    """The rates the adapter was at for each bus scan it was asked for."""
    rate, scanned = "1M", []
    names = {frame: name for name, frame in RATE_FRAMES.items()}
    for request in wire.requests:
        if request[:1] == b"\x02":
            rate = names[request[:2]]
        elif request[:2] == b"\x01\x00":
            scanned.append(rate)
    return scanned


@pytest.mark.parametrize("arguments, drives, out, scanned", [
    # No drive 12 anywhere: a typo. No power cycle can help.
    (["12"], ("10",), "12 failed: no bootloader answered the init command, and no bus scan at any "
                      "rate (1M, 2M, 5M, 8M) heard drive 12: is the id right?; next: tessel scan\n",
     ["1M", "2M", "5M", "8M"]),
    (["12", "--baud", "2M"], ("10:rate=2",),
     "12 failed: no bootloader answered the init command, and no bus scan at any rate (1M, 2M, "
     "5M, 8M) heard drive 12: is the id right?; next: tessel scan --baud 2M\n",
     ["2M", "1M", "5M", "8M"]),
    # The bus runs at 2M and --baud was left at 1M.
    (["10"], ("10:rate=2",), "10 failed: no bootloader answered the init command: drive 10 "
                             "answers a bus scan at 2M, not at 1M; next: tessel flash 10 --baud 2M "
                             "--image FILE\n", ["1M", "2M"]),
    # Heard at the bus's rate, its application deaf to the enter command: a
    # power cycle brings its bootloader, as --wait asks.
    (["10"], ("10:enter=ignore",), "10 failed: no bootloader answered the init command "
                                   "(power-cycle the drive when the command asks); next: tessel "
                                   "flash 10 --wait --image FILE\n", ["1M"]),
], ids=["typo", "typo at 2M", "other rate", "power cycle"])
def test_a_drive_no_bootloader_answered_for_gets_the_next_step_the_scans_found(
        sim: Sim, tmp_path: Path, arguments: list[str], drives: tuple[str, ...], out: str,
        scanned: list[str]) -> None:
    run, flashes = flash_run(sim, tmp_path, [*arguments, "--image", HEX], drives)
    assert run.returncode == 1, run.stderr
    assert run.stdout.replace(HEX, "FILE") == out
    assert rates_scanned(run.wire) == scanned
    assert "Please power-cycle" not in run.stderr
    assert all(held == b"" for held in flashes.values())
    # The adapter is left at the bus's rate.
    bus = arguments[arguments.index("--baud") + 1] if "--baud" in arguments else "1M"
    assert [request for request in run.wire.requests if request[:1] == b"\x02"][-1] == \
        RATE_FRAMES[bus]


def test_a_scan_the_adapter_does_not_answer_leaves_the_advice_as_it_was(sim: Sim) -> None:
    # The look's first scan gets a reply of another kind: nothing is known of drive 12.
    run = sim.tool(["flash", "12", "--image", HEX],
                   sim_options=["--drive", "10", "--fault", "1:other-kind"])
    assert run.returncode == 1, run.stderr
    assert run.stdout == ("12 failed: no bootloader answered the init command (power-cycle the "
                          f"drive when the command asks); next: tessel flash 12 --wait --image {HEX}\n")
    assert rates_scanned(run.wire) == ["1M"]


def test_the_next_step_named_for_a_bus_at_another_rate_flashes_the_drive(
        sim: Sim, tmp_path: Path) -> None:
    advised, _ = flash_run(sim, tmp_path, ["10", "--image", HEX], ("10:rate=2",))
    next_step = advised.stdout.split("; next: ")[1].split()
    assert next_step[:2] == ["tessel", "flash"]
    run, flashes = flash_run(sim, tmp_path, next_step[2:], ("10:rate=2",))
    assert run.returncode == 0, run.stderr
    assert flashes[10] == padded(FIRST)
    assert len(flashes[10]) == 36 * PAGE
