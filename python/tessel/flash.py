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
from pathlib import Path
from typing import Callable, Optional, Sequence

import tessel
from tessel import arguments, documents, failures, flash_advice, flash_checks, profile, scan
from tessel.failures import EXIT_DRIVE_FAILED, EXIT_OK
from tessel.failures import ImageRefused as Refused
from tessel.flash_checks import DriveResult, Policy
from tessel.stopping import StopSignals

MAX_DRIVE_ID = tessel.MAX_DRIVE_ID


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
    additions (retries, the check after boot, a profile), the report, and
    whether the adapter went during the run."""

    def __init__(self, args: argparse.Namespace, image: tessel.FirmwareImage,
                 settings: Optional[dict[int, list[profile.Setting]]],
                 message: Callable[[str], None], interrupted: Callable[[], bool],
                 open_adapter: Callable[[str], tessel.Tessel]) -> None:
        self.args = args
        self.opener = open_adapter
        self.image = image
        self.pages = len(image.page_crcs)
        self.settings = settings
        self.message = message
        self.interrupted = interrupted
        self.report = Report(args.json)
        self.policy = Policy(retries=args.retries, application_limit_s=args.app_timeout,
                             app_rate=args.baud, image_path=args.image, device=args.device)
        # Per drive, until the form is done with it: the step and page of each
        # failed try before a restart, how long its application took to
        # answer, and what its profile said.
        self.failed_tries: dict[int, list[tuple]] = {}
        self.answers: dict[int, Optional[float]] = {}
        self.profiles: dict[int, tuple[str, bool]] = {}
        # Per drive whose bootloader never answered (one-drive form): where
        # the scans heard it.
        self.sightings: dict[int, flash_checks.Sighting] = {}
        # The rate the forms' adapter is at when a drive failed, and the
        # drives' applications run at.
        self.rate = scan.BOOTLOADER_RATE if args.wait else args.baud
        self.adapter_gone = False

    def open_adapter(self, rate: str) -> tessel.Tessel:
        """The forms' adapter, once it answered as it was opened."""
        return flash_advice.open_answering(self.opener, rate)

    def hooks(self) -> dict:
        """The flash form's hooks and options for the tool's additions."""
        return {"drive_done": self.done, "stop_requested": self.interrupted,
                "restarting": self.restarting, "after_failure": self.after_failure,
                "restarts_after_failed_page": self.args.retries,
                "check_after_boot": self.check_after_boot}

    def restarting(self, failed: tessel.DriveFlashResult) -> None:
        self.failed_tries.setdefault(failed.drive, []).append(
            (failed.failed_step, failed.failed_page))
        self.message(flash_checks.restart_message(failed, self.args.retries))

    def check_after_boot(self, adapter: tessel.Tessel, drive: int) -> bool:
        """Whether the new application answers; a drive that answers takes
        the profile's table then (--then-apply)."""
        answered = flash_checks.application_answer_s(adapter, drive, self.args.baud,
                                                     self.args.app_timeout)
        self.answers[drive] = answered
        if answered is not None and self.settings is not None:
            self.apply_profile(adapter, drive)
        return answered is not None

    def after_failure(self, adapter: tessel.Tessel, failed: tessel.DriveFlashResult) -> None:
        """A drive whose upload failed for good, the form's adapter still open:
        is the adapter still there, and where do scans hear a drive whose
        bootloader never answered (flash_advice.py)? Raising tessel.AdapterGone
        makes the adapter gone the drive's failure."""
        if failed.adapter_gone:
            return
        try:
            if failed.failure == tessel.Failure.NO_REPLY and \
                    flash_advice.adapter_gone(adapter, self.rate):
                raise failures.adapter_gone()
            if failed.failed_step == flash_checks.Step.INIT and not self.args.all \
                    and not self.args.wait:
                heard_at = flash_advice.rate_heard_at(adapter, failed.drive, self.rate)
                self.sightings[failed.drive] = flash_checks.Sighting(heard_at)
        except failures.GoneAdapter as gone:
            raise tessel.AdapterGone(str(gone)) from None
        except failures.AdapterFault:
            pass  # a scan the adapter did not answer tells nothing: the advice stays as it was

    def done(self, form_result: tessel.DriveFlashResult) -> None:
        """A drive the form is done with: reported at once."""
        drive = form_result.drive
        result = flash_checks.drive_result(form_result, self.failed_tries.pop(drive, []),
                                           self.answers.pop(drive, None), self.policy,
                                           self.sightings.pop(drive, None))
        profile_said = self.profiles.pop(drive, None)
        if result.updated and profile_said is not None:
            result.profile, result.profile_ok = profile_said
        self.adapter_gone = self.adapter_gone or form_result.adapter_gone
        self.report.add(result)

    def apply_profile(self, adapter: tessel.Tessel, drive: int) -> None:
        settings = self.settings.get(drive) if self.settings is not None else None
        if not settings:
            self.profiles[drive] = (f"{self.args.then_apply} has no table for drive {drive}", True)
            return
        failed = profile.apply_drive(adapter, drive, settings, self.args.baud, False,
                                     self.message)
        if failed and flash_advice.adapter_gone(adapter, self.args.baud):
            self.adapter_gone = True
            failed = f"{failures.ADAPTER_GONE} (unplugged?)"
        self.profiles[drive] = (f"{self.args.then_apply} "
                                + (f"not applied: {failed}" if failed else "applied"), not failed)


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
    print(f"pages: {len(crcs)} of {tessel.PAGE_SIZE} bytes")
    for page, crc in enumerate(crcs):
        print(f"page {page}: CRC-32/MPEG-2 0x{crc:08X}")


def data_rate(text: str) -> tessel.DataRate:
    return getattr(tessel, f"CAN_BAUD_{text}")


def flash_all(run: Run) -> list[int]:
    """The all-drives form: every drive that answers a scan, in the scan's
    order, then those a scan at 1 Mbit/s finds waiting in their bootloader
    (flashed from there), until the user stops it or the adapter goes. The
    drives a stop signal left out."""
    baud = run.args.baud
    at_1m_only: list[int] = []

    def find_waiting(adapter: tessel.Tessel, scanned: list[int]) -> list[int]:
        # An empty scan may be one the adapter never answered: is it still there?
        if not scanned and flash_advice.adapter_gone(adapter, baud):
            raise failures.adapter_gone()
        with flash_advice.gone_is_gone(adapter, baud):
            waiting = flash_checks.drives_waiting_at_1m(adapter, baud, scanned, MAX_DRIVE_ID)
        if waiting.in_bootloader:
            run.message(f"waiting in their bootloader at {scan.BOOTLOADER_RATE}: "
                        f"{', '.join(map(str, waiting.in_bootloader))}; flashed from there")
        at_1m_only.extend(waiting.application_at_1m)
        return waiting.in_bootloader

    form = tessel.flash_all_drives(run.open_adapter, run.image, data_rate(baud),
                                   find_waiting_drives=find_waiting, end_at_adapter_gone=True,
                                   **run.hooks())
    for drive in at_1m_only:
        run.report.add(flash_checks.not_flashed(drive, baud, run.policy))
    if form.ended_by_adapter_gone:
        for drive in form.not_flashed:
            run.report.add(flash_checks.left_by_adapter_gone(drive))
        return []
    return list(form.not_flashed)


def read_then_apply(args: argparse.Namespace) -> Optional[dict[int, list[profile.Setting]]]:
    """The profile of --then-apply, read and checked before anything is sent."""
    if args.then_apply is None:
        return None
    path = Path(args.then_apply)
    return profile.checked_settings(path, profile.read_profile(path))


def run(args: argparse.Namespace, adapter_factory: Callable[[str], tessel.Tessel],
        message: Callable[[str], None], stops: StopSignals) -> int:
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
    # A stop signal while drives are flashed: an upload cannot be stopped
    # part-way (the engine runs it to its end), and a signal acted on as soon
    # as it returned would lose its result. The upload under way is finished
    # and reported, no further drive is begun, and the run ends as interrupted.
    with stops.held(lambda: message("stopping once the upload under way has ended")) \
            as interrupted:
        flashing = Run(args, image, settings, message, interrupted, adapter_factory)
        not_reached: Sequence[int] = []
        # The forms are the upload library's, as ORV_CAN_Flasher runs them:
        # their dialogue goes where the library's lines go (standard error).
        if args.all:
            not_reached = flash_all(flashing)
        else:
            if args.wait:
                form = tessel.flash_waiting_drive(flashing.open_adapter, image, args.id,
                                                  end_wait_after_failed_upload=True,
                                                  **flashing.hooks())
            else:
                form = tessel.flash_one_drive(flashing.open_adapter, image, args.id,
                                              data_rate(args.baud), **flashing.hooks())
            if form.stopped and not form.drives:
                not_reached = [args.id]
        if args.json:
            documents.emit(flash_checks.flash_document(
                args.image, flashing.pages, args.baud, args.retries,
                flashing.report.results, not_reached))
        if flashing.adapter_gone:
            raise failures.adapter_gone()
    return EXIT_OK if flashing.report.all_updated() else EXIT_DRIVE_FAILED


def add_parser(commands: argparse._SubParsersAction, common: list[argparse.ArgumentParser],
               drive_id: Callable[[str], object]) -> None:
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
               "the dialogue goes to standard error. A drive no bootloader answered for is "
               "looked for by a bus scan at --baud, then at the other rates: heard nowhere, the "
               "next step is `tessel scan` (is the id right?); heard at another rate, the "
               "flash at that --baud. Exit status: 0 every drive took the whole "
               "image and answers in its application (and took the profile), 1 a drive did not "
               "(or no drive answered), 2 wrong usage, a refused image or profile, 3 no "
               "adapter, or the adapter gone at any step ('the adapter is gone'), 130 stopped by Ctrl-C, SIGTERM, SIGHUP or SIGQUIT, which let the upload "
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
    parser.add_argument("--retries", type=arguments.retries_count,
                        default=flash_checks.DEFAULT_RETRIES, metavar="N",
                        help="after a page the drive refused (or did not acknowledge), start the "
                             "upload over from the init command up to N times, "
                             f"0..{arguments.MAX_RETRIES} (default "
                             f"{flash_checks.DEFAULT_RETRIES})")
    parser.add_argument("--app-timeout", type=arguments.limit_seconds,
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
