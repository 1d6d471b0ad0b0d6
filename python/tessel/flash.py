"""`tessel flash`: writes a firmware image file into one drive, into every
drive that answers a bus scan, or into a drive that waits in its bootloader.

The image is read and checked before the adapter is opened: a file that is
refused never costs a frame on the bus. The forms follow the flasher's: the
same dialogue, progress bar and summary (on standard error, with the library's
lines), while standard output carries one result line per drive, "ID updated"
or "ID failed".
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from contextlib import contextmanager
from types import FrameType
from typing import Callable, Iterator, Optional

import tessel
from tessel.loop import STOP_SIGNALS

EXIT_OK = 0
EXIT_DRIVE_FAILED = 1
EXIT_USAGE = 2

# Each try of the wait form lasts at least this long, as the flasher's does:
# an adapter that refuses at once would otherwise make hundreds a second.
MIN_WAIT_TRY_S = 0.2
# After each drive of the all-drives form, before the next one.
PAUSE_BETWEEN_DRIVES_S = 1.0
PAGE_SIZE = tessel.PAGE_SIZE

FLASHING_COMPLETE = "[TESSEL] Flashing Complete."
UPDATE_FAILED = "[TESSEL] Update failed. Please check the connections and try again."


class Refused(Exception):
    """Nothing was sent: the image file was refused (the message names the file,
    the problem and where) or the form asked for is not one."""


def dialogue(text: str, end: str = "\n") -> None:
    """A line of the flasher's dialogue, among the library's on standard error."""
    sys.stderr.write(text + end)
    sys.stderr.flush()


def result(drive: int, updated: bool) -> None:
    print(f"{drive} {'updated' if updated else 'failed'}", flush=True)


@contextmanager
def interrupts_deferred(message: Callable[[str], None]) -> Iterator[Callable[[], bool]]:
    """A stop signal (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) while drives are
    flashed. An upload cannot be stopped part-way (the engine runs it to its
    end), and a signal acted on as soon as it returned would lose its result:
    the tool finishes the upload under way, reports it, flashes no further
    drive and then ends as interrupted. Yields whether a signal came."""
    caught: list[int] = []

    def note(signum: int, frame: Optional[FrameType]) -> None:
        if not caught:
            message("stopping once the upload under way has ended")
        caught.append(signum)

    previous = {signum: signal.signal(signum, note) for signum in STOP_SIGNALS}
    try:
        yield lambda: bool(caught)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    if caught:
        raise KeyboardInterrupt


def read_checked_image(path: str, force: bool,
                       message: Callable[[str], None]) -> tessel.FirmwareImage:
    try:
        image = tessel.read_image(path, force)
    except tessel.ImageError as refusal:
        text = str(refusal)
        if not force:
            try:
                # Only when the refusal is the one --force turns into a
                # warning: a file that changed in between proves nothing.
                if tessel.read_image(path, True).warning == text:
                    text += " (--force flashes it all the same)"
            except tessel.ImageError:
                pass
        raise Refused(text) from None
    if image.warning:
        message(f"warning: {image.warning}; flashed all the same (--force)")
    return image


def print_dry_run(path: str, image: tessel.FirmwareImage) -> None:
    crcs = image.page_crcs
    # As the reader's messages show it: a name need not be UTF-8.
    print(f"file: {os.fsencode(path).decode('utf-8', 'backslashreplace')}")
    print(f"format: {image.format}")
    print(f"start address: 0x{image.start_address:08X}")
    print(f"size: {image.size} bytes")
    print(f"pages: {len(crcs)} of {PAGE_SIZE} bytes")
    for page, crc in enumerate(crcs):
        print(f"page {page}: CRC-32/MPEG-2 0x{crc:08X}")


def flash_one(adapter_factory: Callable[[str], tessel.Tessel], baud: str,
              image: tessel.FirmwareImage, drive: int,
              interrupted: Callable[[], bool]) -> Optional[bool]:
    """None: stopped by the user before the upload began."""
    with adapter_factory(baud) as adapter:
        if interrupted():
            return None
        updated = tessel.Uploader(adapter, image).perform(drive, False)
        if updated:
            dialogue(FLASHING_COMPLETE)
    if not updated:
        dialogue(UPDATE_FAILED)
    return updated


def flash_waiting(adapter_factory: Callable[[str], tessel.Tessel], image: tessel.FirmwareImage,
                  drive: int, interrupted: Callable[[], bool]) -> Optional[bool]:
    """Tries until the drive's bootloader answers (the user power-cycles it);
    gives up when the adapter itself is gone. None: stopped by the user."""
    with adapter_factory("1M") as adapter:
        uploader = tessel.Uploader(adapter, image)
        while True:
            started = time.monotonic()
            if uploader.perform(drive, True):
                break
            if adapter.adapterUnavailable():
                dialogue(UPDATE_FAILED)
                return False
            if interrupted():
                return None
            dialogue("[TESSEL] Please power-cycle the drive...")
            time.sleep(max(0.0, started + MIN_WAIT_TRY_S - time.monotonic()))
    dialogue(FLASHING_COMPLETE)
    return True


def flash_all(adapter_factory: Callable[[str], tessel.Tessel], baud: str,
              image: tessel.FirmwareImage,
              interrupted: Callable[[], bool]) -> Optional[list[bool]]:
    """Every drive that answers a scan, in the scan's order, until the user
    stops it; None when none answers."""
    with adapter_factory(baud) as adapter:
        drives = adapter.ping()
        if not drives:
            dialogue(UPDATE_FAILED.rstrip("."))
            return None
        uploader = tessel.Uploader(adapter, image)
        results = []
        for drive in drives:
            if interrupted():
                break
            dialogue(f"[TESSEL] Flashing drive [{drive}] ", end="")
            updated = uploader.perform(drive, False)
            dialogue(f"[TESSEL] Drive [{drive}] "
                     f"{'updated successfully' if updated else 'update failed'}")
            result(drive, updated)
            results.append(updated)
            # The next drive still runs its application at the user's rate.
            adapter.configTesselBaudrate(baud)
            time.sleep(PAUSE_BETWEEN_DRIVES_S)
    dialogue("[TESSEL] Summary:")
    dialogue("[TESSEL] Update successful for drives: "
             + "".join(f"[{d}] " for d, ok in zip(drives, results) if ok))
    if not all(results):
        dialogue("[TESSEL] Update failed for drives: "
                 + "".join(f"[{d}] " for d, ok in zip(drives, results) if not ok))
    if len(results) < len(drives):
        dialogue("[TESSEL] Not flashed (interrupted): "
                 + "".join(f"[{d}] " for d in drives[len(results):]))
    return results


def run(args: argparse.Namespace, adapter_factory: Callable[[str], tessel.Tessel],
        message: Callable[[str], None]) -> int:
    if args.all and (args.id is not None or args.wait):
        raise Refused("flash: give a drive id or --all, not both (--wait goes with an id)")
    if args.id is None and not args.all and not args.dry_run:
        raise Refused("flash: give a drive id, --all or --dry-run")
    image = read_checked_image(args.image, args.force, message)
    if args.dry_run:
        print_dry_run(args.image, image)
        return EXIT_OK
    with interrupts_deferred(message) as interrupted:
        if args.all:
            results = flash_all(adapter_factory, args.baud, image, interrupted)
            return EXIT_OK if results and all(results) else EXIT_DRIVE_FAILED
        if args.wait:
            updated = flash_waiting(adapter_factory, image, args.id, interrupted)
        else:
            updated = flash_one(adapter_factory, args.baud, image, args.id, interrupted)
        if updated is not None:
            result(args.id, updated)
    return EXIT_OK if updated else EXIT_DRIVE_FAILED


def add_parser(commands: argparse._SubParsersAction, common: list[argparse.ArgumentParser],
               drive_id: Callable[[str], int]) -> None:
    parser = commands.add_parser(
        "flash", parents=common,
        help="write a firmware image file (raw binary, Intel HEX or ELF) into drives",
        description="Writes the application image in FILE into one drive (ID), every drive that "
                    "answers a bus scan (--all), or a drive that waits in its bootloader (ID "
                    "--wait: power-cycle it when asked). The format is told by the content. The "
                    "image is checked before anything is sent: it must hold the application "
                    f"alone, from 0x{tessel.APPLICATION_START_ADDRESS:08X}, at most "
                    f"{tessel.MAX_IMAGE_SIZE} bytes (the drive's flash ends at "
                    f"0x{tessel.APPLICATION_START_ADDRESS + tessel.MAX_IMAGE_SIZE:08X}), beginning "
                    "with an application's vector table. FILE must be a regular file (no FIFO or "
                    "device) that stands still while it is read; a raw binary written less than a "
                    "second ago is watched until it has stood still for one, so that a file still "
                    "being copied is refused, never flashed in part.",
        epilog="Standard output: one line per drive, 'ID updated' or 'ID failed'; the dialogue "
               "goes to standard error. Exit status: 0 every drive took the whole image, 1 a "
               "drive did not (or no drive answered), 2 wrong usage or a refused image, 3 no "
               "adapter, 130 stopped by Ctrl-C, SIGTERM, SIGHUP or SIGQUIT, which let the upload "
               "under way end and report first and begin no further one.")
    parser.add_argument("id", type=drive_id, nargs="?", metavar="ID", help="the drive's CAN id")
    parser.add_argument("--all", action="store_true",
                        help="every drive that answers a bus scan, then a summary")
    parser.add_argument("--wait", action="store_true",
                        help="the drive runs only its bootloader: try until it answers "
                             "(the adapter runs at 1M)")
    parser.add_argument("--image", required=True, metavar="FILE",
                        help="the image: raw binary, Intel HEX or 32-bit ARM ELF")
    parser.add_argument("--dry-run", action="store_true",
                        help="check the image and print its format, start address, size, pages "
                             "and page CRCs; needs no adapter")
    parser.add_argument("--force", action="store_true",
                        help="flash an image whose vector table is not an application's (with a "
                             "warning); no other check can be passed over")
