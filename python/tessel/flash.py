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
from pathlib import Path
from typing import Callable, Iterator, Optional, Sequence

import tessel
from tessel import documents, flash_checks, profile, scan
from tessel.flash_checks import Attempt, DriveResult, Policy
from tessel.loop import STOP_SIGNALS

EXIT_OK = 0
EXIT_DRIVE_FAILED = 1
EXIT_USAGE = 2

# Each try of the wait form lasts at least this long, as the flasher's does:
# an adapter that refuses at once would otherwise make hundreds a second.
MIN_WAIT_TRY_S = 0.2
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


class Report:
    """Each drive's result: a line on standard output as soon as the drive
    is done, or, with --json, one document at the end of the run."""

    def __init__(self, as_json: bool) -> None:
        self.as_json = as_json
        self.results: list[DriveResult] = []

    def add(self, result: DriveResult) -> None:
        self.results.append(result)
        if not self.as_json:
            print(flash_checks.result_line(result), flush=True)

    def all_updated(self) -> bool:
        return bool(self.results) and all(r.updated and r.profile_ok for r in self.results)


class Run:
    """What one `tessel flash` run works with: the image, the tool's
    additions (retries, the check after boot, a profile) and the report."""

    def __init__(self, args: argparse.Namespace, image: tessel.FirmwareImage,
                 settings: Optional[dict[int, list[profile.Setting]]],
                 message: Callable[[str], None], interrupted: Callable[[], bool]) -> None:
        self.args = args
        self.image = image
        self.pages = len(image.page_crcs)
        self.settings = settings
        self.message = message
        self.interrupted = interrupted
        self.report = Report(args.json)
        self.policy = Policy(retries=args.retries, application_limit_s=args.app_timeout,
                             app_rate=args.baud, image_path=args.image, device=args.device)

    def update(self, adapter: tessel.Tessel, uploader: tessel.Uploader, drive: int,
               from_bootloader: bool) -> DriveResult:
        """One drive through the upload, its retries, the check after boot
        and the profile; reported at once."""
        result = flash_checks.update_drive(
            lambda from_boot: attempt(uploader, drive, from_boot),
            lambda: flash_checks.application_answer_s(adapter, drive, self.args.baud,
                                                      self.args.app_timeout),
            drive, self.pages, from_bootloader, self.policy,
            # An adapter that is gone answers no restart either.
            lambda: self.interrupted() or adapter.adapterUnavailable(), self.message)
        if not result.updated and adapter.adapterUnavailable():
            result.detail = f"the adapter is gone (unplugged?); {result.detail}"
        if result.updated and self.settings is not None:
            self.apply_profile(adapter, result)
        return result

    def apply_profile(self, adapter: tessel.Tessel, result: DriveResult) -> None:
        settings = self.settings.get(result.drive) if self.settings is not None else None
        if not settings:
            result.profile = f"{self.args.then_apply} has no table for drive {result.drive}"
            return
        failed = profile.apply_drive(adapter, result.drive, settings, self.args.baud, False,
                                     self.message)
        result.profile = f"{self.args.then_apply} " + (f"not applied: {failed}" if failed
                                                       else "applied")
        result.profile_ok = not failed


def attempt(uploader: tessel.Uploader, drive: int, from_bootloader: bool) -> Attempt:
    """One upload through the engine, and where it stopped."""
    if uploader.perform(drive, from_bootloader):
        return Attempt(True)
    return Attempt(False, uploader.failedStep, uploader.failedPage)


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


def flash_one(adapter_factory: Callable[[str], tessel.Tessel], run: Run,
              drive: int) -> Optional[DriveResult]:
    """None: stopped by the user before the upload began."""
    with adapter_factory(run.args.baud) as adapter:
        if run.interrupted():
            return None
        result = run.update(adapter, tessel.Uploader(adapter, run.image), drive, False)
        if result.updated:
            dialogue(FLASHING_COMPLETE)
    if not result.updated:
        dialogue(UPDATE_FAILED)
    return result


def flash_waiting(adapter_factory: Callable[[str], tessel.Tessel], run: Run,
                  drive: int) -> Optional[DriveResult]:
    """Tries until the drive's bootloader answers (the user power-cycles it);
    gives up when the adapter itself is gone. None: stopped by the user."""
    with adapter_factory("1M") as adapter:
        uploader = tessel.Uploader(adapter, run.image)
        while True:
            started = time.monotonic()
            result = run.update(adapter, uploader, drive, True)
            if result.failed_step != flash_checks.INIT:
                break
            if adapter.adapterUnavailable():
                dialogue(UPDATE_FAILED)
                return result
            if run.interrupted():
                return None
            dialogue("[TESSEL] Please power-cycle the drive...")
            time.sleep(max(0.0, started + MIN_WAIT_TRY_S - time.monotonic()))
    dialogue(FLASHING_COMPLETE if result.updated else UPDATE_FAILED)
    return result


def flash_all(adapter_factory: Callable[[str], tessel.Tessel], run: Run) -> Optional[list[int]]:
    """Every drive that answers a scan, in the scan's order, then those a
    scan at 1 Mbit/s finds waiting in their bootloader, until the user stops
    it. The drives not reached; None when no drive answers at all."""
    baud = run.args.baud
    with adapter_factory(baud) as adapter:
        drives = adapter.ping()
        waiting = flash_checks.drives_waiting_at_1m(adapter, baud, drives, tessel.MAX_DRIVE_ID)
        if not drives and not waiting.in_bootloader and not waiting.application_at_1m:
            dialogue(UPDATE_FAILED.rstrip("."))
            return None
        if waiting.in_bootloader:
            run.message(f"waiting in their bootloader at {scan.BOOTLOADER_RATE}: "
                        f"{', '.join(map(str, waiting.in_bootloader))}; flashed from there")
        uploader = tessel.Uploader(adapter, run.image)
        order = [(drive, False) for drive in drives] + [(drive, True)
                                                       for drive in waiting.in_bootloader]
        done: list[tuple[int, bool]] = []
        for drive, from_bootloader in order:
            if run.interrupted():
                break
            dialogue(f"[TESSEL] Flashing drive [{drive}] ", end="")
            result = run.update(adapter, uploader, drive, from_bootloader)
            dialogue(f"[TESSEL] Drive [{drive}] "
                     f"{'updated successfully' if result.updated else 'update failed'}")
            run.report.add(result)
            done.append((drive, result.updated))
            # The next drive still runs its application at the user's rate
            # (the check after boot left the adapter there when it ran).
            adapter.configTesselBaudrate(baud)
        for drive in waiting.application_at_1m:
            run.report.add(flash_checks.not_flashed(drive, baud, run.policy))
    dialogue("[TESSEL] Summary:")
    dialogue("[TESSEL] Update successful for drives: "
             + "".join(f"[{d}] " for d, ok in done if ok))
    if not all(ok for _, ok in done):
        dialogue("[TESSEL] Update failed for drives: "
                 + "".join(f"[{d}] " for d, ok in done if not ok))
    not_reached = [drive for drive, _ in order[len(done):]]
    if not_reached:
        dialogue("[TESSEL] Not flashed (interrupted): "
                 + "".join(f"[{d}] " for d in not_reached))
    return not_reached


def read_then_apply(args: argparse.Namespace) -> Optional[dict[int, list[profile.Setting]]]:
    """The profile of --then-apply, read and checked before anything is sent."""
    if args.then_apply is None:
        return None
    path = Path(args.then_apply)
    return profile.checked_settings(path, profile.read_profile(path))


def run(args: argparse.Namespace, adapter_factory: Callable[[str], tessel.Tessel],
        message: Callable[[str], None]) -> int:
    if args.all and (args.id is not None or args.wait):
        raise Refused("flash: give a drive id or --all, not both (--wait goes with an id)")
    if args.id is None and not args.all and not args.dry_run:
        raise Refused("flash: give a drive id, --all or --dry-run")
    if args.dry_run and (args.json or args.then_apply):
        raise Refused("flash: --dry-run sends nothing: it goes with neither --json nor "
                      "--then-apply")
    image = read_checked_image(args.image, args.force, message)
    if args.dry_run:
        print_dry_run(args.image, image)
        return EXIT_OK
    try:
        settings = read_then_apply(args)
    except profile.ProfileRefused as error:
        raise Refused(f"--then-apply: {error}".replace("\n", "\n--then-apply: ")
                      + "\nnothing was sent") from None
    with interrupts_deferred(message) as interrupted:
        flashing = Run(args, image, settings, message, interrupted)
        not_reached: Sequence[int] = []
        if args.all:
            reached = flash_all(adapter_factory, flashing)
            not_reached = reached or []
        else:
            form = flash_waiting if args.wait else flash_one
            result = form(adapter_factory, flashing, args.id)
            if result is not None:
                flashing.report.add(result)
            else:
                not_reached = [args.id]
        if args.json:
            documents.emit(flash_checks.flash_document(
                args.image, flashing.pages, args.baud, args.retries,
                flashing.report.results, not_reached))
    return EXIT_OK if flashing.report.all_updated() else EXIT_DRIVE_FAILED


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
        epilog="Each drive that took its image and boot command must then answer in its "
               "application (at --baud) within --app-timeout; one that does not has failed. "
               "--all also scans at 1M on a faster bus and flashes the drives waiting there in "
               "their bootloader. Standard output: one line per drive, 'ID updated: PAGES pages, "
               "TRIES tries, application answered after S s' or 'ID failed: what failed (the "
               "page and the step); next: the command to run', or with --json one document; "
               "the dialogue goes to standard error. Exit status: 0 every drive took the whole "
               "image and answers in its application (and took the profile), 1 a drive did not "
               "(or no drive answered), 2 wrong usage, a refused image or profile, 3 no "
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
    parser.add_argument("--retries", type=flash_checks.retries_count,
                        default=flash_checks.DEFAULT_RETRIES, metavar="N",
                        help="after a page the drive refused (or did not acknowledge), start the "
                             "upload over from the init command up to N times, "
                             f"0..{flash_checks.MAX_RETRIES} (default "
                             f"{flash_checks.DEFAULT_RETRIES})")
    parser.add_argument("--app-timeout", type=flash_checks.limit_seconds,
                        default=flash_checks.DEFAULT_APPLICATION_LIMIT_S, metavar="SECONDS",
                        help="how long a drive's new application has to answer after the boot "
                             "command (default "
                             f"{flash_checks.DEFAULT_APPLICATION_LIMIT_S:g})")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document for the run instead of the result lines: "
                             "each drive's result, pages, tries and times")
    parser.add_argument("--then-apply", metavar="PROFILE.toml",
                        help="after each successful update, apply the profile's table for that "
                             "drive (see `tessel apply`; not saved in the drive's flash); the "
                             "profile is read and checked before anything is sent")
    parser.add_argument("--force", action="store_true",
                        help="flash an image whose vector table is not an application's (with a "
                             "warning); no other check can be passed over")
