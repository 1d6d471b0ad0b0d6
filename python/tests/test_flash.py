"""`tessel flash` and the module's image reader and uploader, judged by what
the virtual drives hold afterwards (tessel-sim --flash-dir) and by what the
virtual adapter received (its --record): a refused image sends nothing."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

import pytest

from conftest import Sim, SimRun, find_built

PAGE = 2048
IMAGES = find_built("TESSEL_IMAGES", "build*/firmware/files", "stand-in image files")
FIRST = (IMAGES / "dx45_first.bin").read_bytes()
SECOND = (IMAGES / "dx45_second.bin").read_bytes()


def outcomes(stdout: str) -> str:
    """The result lines cut to what scripts parse: "ID updated" or "ID failed"
    (the details after them are tested in test_flash_checks.py)."""
    return "".join(" ".join(line.split(":")[0].split()[:2]) + "\n" for line in stdout.splitlines())


def padded(image: bytes) -> bytes:
    """The image as the upload writes it: zero-filled to whole pages."""
    return image + bytes(-len(image) % PAGE)


def crc32_mpeg2(data: bytes) -> int:
    """Bit by bit from the catalogued parameters, sharing nothing with the library."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def flash_run(sim: Sim, tmp_path: Path, arguments: list[str],
              drives: tuple[str, ...] = ("10",)) -> tuple[SimRun, dict[int, bytes]]:
    """Runs the tool under its own virtual adapter; returns the run and each drive's flash."""
    folder = tmp_path / f"flash-{sim.runs}"
    folder.mkdir()
    options = [word for drive in drives for word in ("--drive", drive)]
    run = sim.tool(["flash", *arguments], sim_options=[*options, "--flash-dir", str(folder)])
    flashes = {int(path.stem.split("-")[1]): path.read_bytes()
               for path in folder.glob("drive-*.bin")}
    return run, flashes


@pytest.mark.parametrize("file", [
    "dx45_first.bin", "dx45_first.hex", "dx45_first.elf", "dx45_second.hex", "dx45_second.elf",
])
def test_each_format_fills_the_drive_with_the_image(sim: Sim, tmp_path: Path, file: str) -> None:
    image = FIRST if "first" in file else SECOND
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", str(IMAGES / file)])
    assert run.returncode == 0, run.stderr
    assert outcomes(run.stdout) == "10 updated\n"
    assert flashes[10] == padded(image)
    dialogue = run.stderr.replace("\r", "\n")
    assert "[TESSEL] Entering bootloader mode...\n" in dialogue
    assert "[TESSEL] 100% [" + "|" * 60 + "] Downloading... \n" in dialogue
    assert dialogue.endswith("[TESSEL] Flashing Complete.\n")


def test_all_drives_form_flashes_each_and_names_the_failed(sim: Sim, tmp_path: Path) -> None:
    # No retry: the spoiled page fails its drive for good (retries: test_flash_checks.py).
    run, flashes = flash_run(sim, tmp_path, ["--all", "--baud", "2M", "--retries", "0", "--image",
                                             str(IMAGES / "dx45_second.elf")],
                             drives=("10:rate=2", "11:rate=2,corrupt=3/5", "12:rate=2"))
    assert run.returncode == 1, run.stderr
    assert outcomes(run.stdout) == "10 updated\n11 failed\n12 updated\n"
    assert flashes[10] == flashes[12] == padded(SECOND)
    assert len(flashes[11]) == 3 * PAGE  # pages 0 to 2 before the spoiled one
    assert run.stderr.endswith("[TESSEL] Summary:\n"
                               "[TESSEL] Update successful for drives: [10] [12] \n"
                               "[TESSEL] Update failed for drives: [11] \n")
    # Each drive is reached at the bus's rate again after the one before it:
    # the last data-rate frame before each enter command (13 00) is 2M's.
    rate = None
    enters = 0
    for request in run.wire.requests:
        if request[:1] == b"\x02":
            rate = request
        elif request[:1] == b"\x04" and request[5:7] == bytes([0x13, 0]):
            assert rate == bytes([2, 2]), f"enter command {enters} at {rate!r}"
            enters += 1
    assert enters == 3


def test_all_drives_form_on_an_empty_bus_fails(sim: Sim, tmp_path: Path) -> None:
    run, _ = flash_run(sim, tmp_path, ["--all", "--image", str(IMAGES / "dx45_first.bin")],
                       drives=())
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr.endswith(
        "[TESSEL] Update failed. Please check the connections and try again\n")
    assert run.wire.requests_of_kind(4) == []


def test_wait_form_tries_until_the_bootloader_answers(sim: Sim, tmp_path: Path) -> None:
    run, flashes = flash_run(sim, tmp_path, ["30", "--wait", "--image",
                                             str(IMAGES / "dx45_first.hex")],
                             drives=("30:off-tries=2",))
    assert run.returncode == 0, run.stderr
    assert outcomes(run.stdout) == "30 updated\n"
    assert run.stderr.count("[TESSEL] Please power-cycle the drive...\n") == 2
    assert flashes[30] == padded(FIRST)
    # From the bootloader: no enter command (13 00) is sent.
    assert not any(frame[5:7] == bytes([0x13, 0]) for frame in run.wire.requests_of_kind(4))


def test_device_chooses_the_adapter_whose_drive_is_flashed(sim: Sim, tmp_path: Path) -> None:
    first, second = tmp_path / "adapter-0", tmp_path / "adapter-1"
    first.mkdir()
    second.mkdir()
    run = sim.tool(["flash", "20", "--device", "/dev/ttyACM1", "--image",
                    str(IMAGES / "dx45_first.elf")],
                   sim_options=["--drive", "20", "--flash-dir", str(first),
                                "--adapter", "1", "--drive", "20", "--flash-dir", str(second)])
    assert (run.returncode, outcomes(run.stdout)) == (0, "20 updated\n"), run.stderr
    assert (second / "drive-20.bin").read_bytes() == padded(FIRST)
    assert (first / "drive-20.bin").read_bytes() == b""  # same id, other bus: untouched


def test_a_failed_single_drive_update_exits_1(sim: Sim, tmp_path: Path) -> None:
    run, _ = flash_run(sim, tmp_path, ["10", "--image", str(IMAGES / "dx45_first.bin")],
                       drives=("10:silent=init",))
    assert (run.returncode, outcomes(run.stdout)) == (1, "10 failed\n")
    assert run.stderr.endswith(
        "[TESSEL] Bootloader mode could not be entered!\n"
        "[TESSEL] Update failed. Please check the connections and try again.\n")


BAD = IMAGES / "bad"


# Files the refused-image table makes in the test's own folder: each one
# that would hang the reader or fill the memory if it were read to its end.
def fifo(folder: Path) -> Path:
    path = folder / "image.bin"
    os.mkfifo(path)
    return path


def raw_of_a_tebibyte(folder: Path) -> Path:
    """A raw binary's first bytes, then zeros that take no room on the disk."""
    path = folder / "image.bin"
    with path.open("wb") as out:
        out.write(FIRST[:PAGE])
        out.truncate(1 << 40)
    return path


def hex_one_byte_over_the_file_limit(folder: Path) -> Path:
    path = folder / "image.hex"
    with path.open("wb") as out:
        out.write(b":00000001FF\n")
        out.truncate(64 * 1024 * 1024 + 1)
    return path


NOT_A_FILE = "not a regular file: give the image file itself"


@pytest.mark.parametrize("file, force, problem", [
    (BAD / "missing.bin", False, "cannot read the file: No such file or directory"),
    (BAD / "empty.bin", False, "the file is empty"),
    (BAD / "checksum.hex", True, "line 3: checksum error: the record's checksum is 0xED, its bytes "
                                 "give 0xEC"),
    (BAD / "syntax.hex", False, "line 4, column 10: 'G' is not a hex digit"),
    (BAD / "x86.elf", True, "ELF header: machine 62, not ARM (40): the file is for another "
                            "processor"),
    (BAD / "elf64.elf", False, "ELF header: class 2 (64-bit), the drive takes 32-bit "
                               "little-endian ARM"),
    (BAD / "big-endian.elf", False, "ELF header: byte order 2 (big-endian), the drive takes "
                                    "32-bit little-endian ARM"),
    (BAD / "full-chip.hex", True, "line 2: data at 0x08000000 lies below 0x08005000, in the "
                                  "bootloader's region: a full-chip image? Give the application "
                                  "alone, linked for 0x08005000"),
    (BAD / "below.elf", False, "segment 3: data at 0x08004000 lies below 0x08005000, in the "
                               "bootloader's region: a full-chip image? Give the application "
                               "alone, linked for 0x08005000"),
    # Linked for another address: --force does not flash erased flash at the start.
    (BAD / "past-start.hex", True, "line 2: the data begins at 0x08010000, past the application's "
                                   "start address 0x08005000: an image linked for another address? "
                                   "Give the application linked for 0x08005000"),
    (BAD / "too-large.bin", True, "the raw binary: data up to 0x08100000 reaches beyond the "
                                  "drive's flash, whose last byte is at 0x080FFFFF (1 MiB from "
                                  "0x08000000, the first 20 KiB the bootloader's): the largest "
                                  "image is 1028096 bytes from 0x08005000"),
    (BAD / "overlap.hex", False, "line 2 and line 4589 overlap and disagree at 0x08005008 (0x31 "
                                 "against 0xCE)"),
    (BAD / "vectors.bin", False, "at 0x08005000: not an application's vector table: the initial "
                                 "stack pointer (first word) is 0x08020000, not in SRAM "
                                 "(0x20000000 to 0x2FFFFFFF) (--force flashes it all the same)"),
    (BAD / "handler-outside.bin", False, "at 0x0800500C: not an application's vector table: the "
                                         "HardFault handler (word 3) is 0x08016E81, neither 0 "
                                         "(unused) nor an odd address inside the image (0x08005000 "
                                         "to 0x08016E7F) (--force flashes it all the same)"),
    (Path("/dev/zero"), True, f"a character device, {NOT_A_FILE}"),
    (fifo, True, f"a FIFO (named pipe), {NOT_A_FILE}"),
    (raw_of_a_tebibyte, True, "the raw binary: data up to 0x10008004FFF reaches beyond the "
                              "drive's flash, whose last byte is at 0x080FFFFF (1 MiB from "
                              "0x08000000, the first 20 KiB the bootloader's): the largest image "
                              "is 1028096 bytes from 0x08005000"),
    (hex_one_byte_over_the_file_limit, True, "the file holds 67108865 bytes, more than the "
                                             "67108864 (64 MiB) an image file may hold"),
], ids=lambda value: (value.name if isinstance(value, Path)
                     else value.__name__ if callable(value)
                     else {True: "force", False: ""}.get(value, "said")))
def test_a_refused_image_sends_nothing(sim: Sim, tmp_path: Path,
                                       file: Path | Callable[[Path], Path], force: bool,
                                       problem: str) -> None:
    if callable(file):
        file = file(tmp_path)
    arguments = ["10", "--image", str(file)] + (["--force"] if force else [])
    run, flashes = flash_run(sim, tmp_path, arguments)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == f"tessel: {file}: {problem}\n"
    assert run.wire.requests == []
    assert flashes[10] == b""


def test_force_flashes_a_wrong_vector_table_with_a_warning(sim: Sim, tmp_path: Path) -> None:
    file = BAD / "vectors.bin"
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", str(file), "--force"])
    assert (run.returncode, outcomes(run.stdout)) == (0, "10 updated\n"), run.stderr
    assert run.stderr.startswith(
        f"tessel: warning: {file}: at 0x08005000: not an application's vector table: the initial "
        "stack pointer (first word) is 0x08020000, not in SRAM (0x20000000 to 0x2FFFFFFF); "
        "flashed all the same (--force)\n")
    assert flashes[10] == padded(file.read_bytes())


@pytest.mark.parametrize("force", [[], ["--force"]], ids=["", "force"])
def test_a_hex_file_after_a_byte_order_mark_is_flashed_as_hex(sim: Sim, tmp_path: Path,
                                                               force: list[str]) -> None:
    # As an editor may save it; taken for raw bytes, --force would flash its text.
    file = tmp_path / "saved-by-an-editor.hex"
    file.write_bytes(b"\xef\xbb\xbf" + (IMAGES / "dx45_first.hex").read_bytes())
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", str(file), *force])
    assert (run.returncode, outcomes(run.stdout)) == (0, "10 updated\n"), run.stderr
    assert "warning" not in run.stderr
    assert flashes[10] == padded(FIRST)


# Copies the first stand-in image into a file as a slow copy would: its first
# 8 KiB at once (the vector table and more), then 64 bytes at a time until its
# standard input closes, so that the file grows all through the tool's run.
# Past the image's end it goes on with the image again: it must not stop.
GROWING_COPY = """
import sys, threading, time
source, target = open(sys.argv[1], "rb").read(), sys.argv[2]
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
with open(target, "wb", buffering=0) as out:
    out.write(source[:8192])
    print("copying", flush=True)
    at = 8192
    while not done.is_set():
        out.write(source[at % len(source):at % len(source) + 64])
        at += 64
        time.sleep(0.001)
"""
STILL_BEING_WRITTEN = (r"the file changed (while it was read|\d+ ms after it was read) "
                       r"\(\d+ bytes before, \d+ after\): is it still being written\? "
                       r"Flash it once it is complete")


def test_a_raw_image_still_being_copied_is_refused_and_sends_nothing(sim: Sim,
                                                                     tmp_path: Path) -> None:
    image = tmp_path / "copying.bin"
    copy = subprocess.Popen([sys.executable, "-c", GROWING_COPY, str(IMAGES / "dx45_first.bin"),
                             str(image)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert copy.stdout is not None and copy.stdin is not None
    try:
        assert copy.stdout.readline() == "copying\n"
        run, flashes = flash_run(sim, tmp_path, ["10", "--image", str(image)])
        # The copy went on after the tool had ended: it grew all through the run.
        size_at_the_end = image.stat().st_size
        deadline = time.monotonic() + 30
        while image.stat().st_size == size_at_the_end and time.monotonic() < deadline:
            time.sleep(0.01)
        assert image.stat().st_size > size_at_the_end, "the copy stopped during the run"
    finally:
        copy.stdin.close()
        copy.wait()
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert re.fullmatch(rf"tessel: {re.escape(str(image))}: {STILL_BEING_WRITTEN}\n", run.stderr)
    assert run.wire.requests == []
    assert flashes[10] == b""


def test_a_raw_image_written_just_now_is_flashed_whole_once_it_stood_still(
        sim: Sim, tmp_path: Path) -> None:
    image = tmp_path / "copied.bin"
    image.write_bytes(FIRST)
    run, flashes = flash_run(sim, tmp_path, ["10", "--image", str(image)])
    assert (run.returncode, outcomes(run.stdout)) == (0, "10 updated\n"), run.stderr
    assert flashes[10] == padded(FIRST)


FIRST_BIN = str(IMAGES / "dx45_first.bin")


@pytest.mark.parametrize("arguments", [
    ["10", "--all", "--image", FIRST_BIN],
    ["--all", "--wait", "--image", FIRST_BIN],
    ["--image", FIRST_BIN],  # neither an id nor --all nor --dry-run
    ["10"],
    ["10", "--image", FIRST_BIN, "--baud", "3M"],
])
def test_wrong_forms_exit_2_and_send_nothing(sim: Sim, tmp_path: Path,
                                             arguments: list[str]) -> None:
    run, _ = flash_run(sim, tmp_path, arguments)
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.wire.requests == []


def test_dry_run_prints_the_pages_and_needs_no_adapter(sim: Sim, tmp_path: Path) -> None:
    file = IMAGES / "dx45_first.elf"
    run, _ = flash_run(sim, tmp_path, ["--dry-run", "--image", str(file)], drives=())
    assert run.returncode == 0, run.stderr
    pages = padded(FIRST)
    page_lines = [f"page {n}: CRC-32/MPEG-2 0x{crc32_mpeg2(pages[n * PAGE:(n + 1) * PAGE]):08X}"
                  for n in range(36)]
    assert run.stdout.splitlines() == [
        f"file: {file}", "format: ELF", "start address: 0x08005000", "size: 73344 bytes",
        "pages: 36 of 2048 bytes", *page_lines]
    assert run.wire.requests == []


def test_dry_run_of_a_file_whose_name_is_no_utf8_shows_the_byte_escaped(sim: Sim,
                                                                       tmp_path: Path) -> None:
    file = tmp_path / "first-\udcff.hex"
    file.write_bytes((IMAGES / "dx45_first.hex").read_bytes())
    # Strict standard output, as in most UTF-8 locales.
    run = sim.run([], ["/usr/bin/env", "PYTHONIOENCODING=utf-8:strict", sys.executable, "-m",
                       "tessel", "flash", "--dry-run", "--image", str(file)])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[:2] == [f"file: {tmp_path}/first-\\xff.hex", "format: Intel HEX"]


UPLOAD_SCRIPT = """
import sys, threading, time, tessel
image = tessel.read_image(sys.argv[1])
assert (image.format, image.start_address, image.size) == ("Intel HEX", 0x08005000, 73344)
ticks = 0
done = threading.Event()
def count():
    global ticks
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
with tessel.Tessel("1M", False) as t:
    uploader = tessel.Uploader(t, image)
    del image  # the uploader keeps its own copy
    counter = threading.Thread(target=count)
    counter.start()
    updated = uploader.perform(10, True)
    done.set()
    counter.join()
print(updated, uploader.pageCount, ticks)
try:
    tessel.read_image(sys.argv[2])
except tessel.ImageError as error:
    print("refused:", error)
"""


def test_module_reads_and_uploads_without_holding_the_interpreter(sim: Sim,
                                                                   tmp_path: Path) -> None:
    folder = tmp_path / "flash"
    folder.mkdir()
    run = sim.run(["--drive", "10:bootloader", "--flash-dir", str(folder)],
                  [sys.executable, "-c", UPLOAD_SCRIPT, str(IMAGES / "dx45_first.hex"),
                   str(BAD / "empty.bin")])
    assert run.returncode == 0, run.stderr
    *_, outcome, refused = run.stdout.splitlines()
    updated, pages, ticks = outcome.split()
    assert (updated, pages) == ("True", "36")
    # Another thread ran all through the upload (over a thousand exchanges).
    assert int(ticks) >= 20
    assert refused == f"refused: {BAD / 'empty.bin'}: the file is empty"
    assert (folder / "drive-10.bin").read_bytes() == padded(FIRST)


FORMS_SCRIPT = """
import json, sys, tessel
image = tessel.read_image(sys.argv[1])
progress, results = [], []
def done(result):
    results.append({"drive": result.drive, "updated": result.updated, "tries": result.tries,
                    "pages": [result.pages_written, result.page_count],
                    "step": result.failed_step and result.failed_step.label,
                    "boot": result.boot_acknowledged})
    if result.drive == 11:
        raise RuntimeError("no further drive")
try:
    tessel.flash_all_drives(lambda rate: tessel.Tessel(rate, False), image, tessel.CAN_BAUD_1M,
                            progress=lambda done, count: progress.append([done, count]),
                            drive_done=done, restarts_after_failed_page=1,
                            # The callable may use the adapter the form runs on.
                            check_after_boot=lambda adapter, drive: adapter.configDx45Blink(drive))
    raised = None
except RuntimeError as error:
    raised = str(error)
print(json.dumps({"results": results, "raised": raised, "progress": progress}))
"""


def test_module_runs_the_flashers_forms_with_python_hooks(sim: Sim, tmp_path: Path) -> None:
    folder = tmp_path / "flash"
    folder.mkdir()
    # Drive 10 refuses page 3 once; drive 11 never leaves its bootloader.
    run = sim.run(["--drive", "10:corrupt=3/5", "--drive", "11:bootloader-only", "--drive", "12",
                   "--flash-dir", str(folder)],
                  [sys.executable, "-c", FORMS_SCRIPT, str(IMAGES / "dx45_first.bin")])
    assert run.returncode == 0, run.stderr
    ran = json.loads(run.stdout.splitlines()[-1])
    assert ran["results"] == [
        {"drive": 10, "updated": True, "tries": 2, "pages": [36, 36], "step": None, "boot": True},
        {"drive": 11, "updated": False, "tries": 1, "pages": [36, 36], "step": "application check",
         "boot": True}]
    # The exception of a callable ends the form before the next drive, and is raised after it.
    assert ran["raised"] == "no further drive"
    assert (folder / "drive-10.bin").read_bytes() == padded(FIRST)
    assert (folder / "drive-12.bin").read_bytes() == b""
    assert not any(frame[3:5] == (12).to_bytes(2, "little")
                   for frame in run.wire.requests_of_kind(4))
    inits = [frame for frame in run.wire.requests_of_kind(4) if frame[1] == 5 and frame[5] == 0xA1]
    assert [int.from_bytes(frame[3:5], "little") for frame in inits] == [10, 10, 11]
    # Drive 10's three pages before the refused one, then its whole image again; then drive 11's.
    pages = [[n, 36] for n in range(1, 37)]
    assert ran["progress"] == pages[:3] + pages + pages


# Runs the all-drives form with no callable at all and Python's own Ctrl-C
# (KeyboardInterrupt), its lines on standard error; a session watching them
# sends SIGINT once the first upload has begun.
UNHOOKED_FORM = """
import sys, tessel
tessel.library_output_to_stderr(True)
image = tessel.read_image(sys.argv[1])
try:
    tessel.flash_all_drives(lambda rate: tessel.Tessel(rate, False), image, tessel.CAN_BAUD_1M)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
SIGNAL_AFTER_TRIGGER = """
import signal, subprocess, sys
tool = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
seen = b""
while b"[TESSEL] Bootloader detected!" not in seen:
    chunk = tool.stderr.read1(4096)
    if not chunk:
        break
    seen += chunk
tool.send_signal(signal.SIGINT)
out, err = tool.communicate()
print(tool.returncode, out.decode().strip(), "100%" in seen.decode(errors="replace"))
"""


def test_a_stop_signal_reaches_python_between_two_uploads_of_a_form(sim: Sim,
                                                                     tmp_path: Path) -> None:
    folder = tmp_path / "flash"
    folder.mkdir()
    run = sim.run(["--drive", "10", "--drive", "11", "--latency-us", "2000",
                   "--flash-dir", str(folder)],
                  [sys.executable, "-c", SIGNAL_AFTER_TRIGGER, sys.executable, "-c", UNHOOKED_FORM,
                   str(IMAGES / "dx45_first.bin")])
    assert run.returncode == 0, run.stderr
    status, said, late = run.stdout.split()
    assert (status, said, late) == ("0", "interrupted", "False")
    # The upload under way ended; the next one never began.
    assert (folder / "drive-10.bin").read_bytes() == padded(FIRST)
    assert (folder / "drive-11.bin").read_bytes() == b""


# Starts `tessel flash` inside the virtual adapter's namespace, sends it the
# signal once its standard error shows `trigger`, and reports how it ended and
# what it had said when the signal went.
INTERRUPT_SESSION = """
import json, signal, subprocess, sys
arguments, trigger, signum = json.loads(sys.argv[1])
tool = subprocess.Popen([sys.executable, "-m", "tessel", "flash", *arguments],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
seen = b""
while trigger.encode() not in seen:
    chunk = tool.stderr.read1(4096)
    if not chunk:
        break
    seen += chunk
tool.send_signal(signum)
out, err = tool.communicate()
print(json.dumps({"status": tool.returncode, "out": out.decode(),
                  "err": (seen + err).decode(errors="replace"),
                  "before": seen.decode(errors="replace")}))
"""
# The last line before the first page goes out.
UPLOAD_BEGINS = "[TESSEL] Bootloader detected!\n"


@pytest.mark.parametrize("form, drives, trigger, signum, out, flashed", [
    # The upload under way is finished and reported; no later drive is begun.
    # (The progress bar reaches standard error as a whole, once its line ends.)
    (["10"], ("10",), UPLOAD_BEGINS, signal.SIGINT, "10 updated\n", {10: True}),
    (["--all"], ("10", "11", "12"), UPLOAD_BEGINS, signal.SIGTERM, "10 updated\n",
     {10: True, 11: False, 12: False}),
    # A closed terminal or SSH session, and Ctrl-\, end it the same way.
    (["10"], ("10",), UPLOAD_BEGINS, signal.SIGHUP, "10 updated\n", {10: True}),
    (["--all"], ("10", "11"), UPLOAD_BEGINS, signal.SIGQUIT, "10 updated\n",
     {10: True, 11: False}),
    # Waiting for a bootloader that never answers: nothing to report.
    (["30", "--wait"], ("30:off-tries=1000",), "power-cycle", signal.SIGINT, "", {30: False}),
], ids=["one drive", "all drives", "one drive, SIGHUP", "all drives, SIGQUIT", "wait form"])
def test_a_signal_during_flashing_ends_it_after_the_upload_under_way(
        sim: Sim, tmp_path: Path, form: list[str], drives: tuple[str, ...], trigger: str,
        signum: int, out: str, flashed: dict[int, bool]) -> None:
    folder = tmp_path / "flash"
    folder.mkdir()
    options = [word for drive in drives for word in ("--drive", drive)]
    # Slow replies make the upload last about three seconds, so the signal lands
    # inside it even when the machine is slow to wake the session that sends it.
    arguments = [*form, "--image", str(IMAGES / "dx45_first.bin")]
    run = sim.run([*options, "--latency-us", "2000", "--flash-dir", str(folder)],
                  [sys.executable, "-c", INTERRUPT_SESSION,
                   json.dumps([arguments, trigger, int(signum)])])
    assert run.returncode == 0, run.stderr
    ended = json.loads(run.stdout.splitlines()[-1])
    assert (ended["status"], outcomes(ended["out"])) == (130, out), ended["err"]
    assert "100%" not in ended["before"], "the signal came before the upload's end"
    assert "tessel: stopping once the upload under way has ended\n" in ended["err"]
    assert ended["err"].endswith("tessel: interrupted\n")
    for drive, whole in flashed.items():
        held = (folder / f"drive-{drive}.bin").read_bytes()
        assert held == (padded(FIRST) if whole else b""), f"drive {drive}"
    if "--all" in form:
        # The summary names every drive the signal left out, in the scan's order.
        left_out = "".join(f"[{drive}] " for drive, whole in flashed.items() if not whole)
        assert f"[TESSEL] Not flashed (interrupted): {left_out}\n" in ended["err"], ended["err"]
