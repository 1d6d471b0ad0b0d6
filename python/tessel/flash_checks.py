"""What `tessel flash` adds to the flasher's forms: an upload that starts over
from the init command after a failed page, the check that a drive's new
application answers after the boot command, the drives waiting in their
bootloader that `--all` looks for at 1 Mbit/s, and each drive's result as a
line and as JSON.

The forms themselves are the upload library's (tessel.flash_one_drive and the
others), whose hooks and options carry these additions; ORV_CAN_Flasher runs
the same forms without them. The bootloader's init command starts its
dialogue over from the start address, so an upload begun again from init
rewrites every page and is always safe; the enter command is not sent again
(the drive is in its bootloader already).
"""

from __future__ import annotations

import dataclasses
import shlex
import time
from dataclasses import dataclass, field
from typing import Optional, Sequence

import tessel
from tessel import failures, flash_advice, scan

DEFAULT_RETRIES = 2
# How long a new application has to answer after its boot command. A drive's
# application starts within milliseconds of it; a drive still deaf after this
# long is in its bootloader (or off) and counts as failed.
DEFAULT_APPLICATION_LIMIT_S = 3.0
# Between two diagnostic requests to a drive that did not answer yet: each
# request that goes unanswered costs its own time-out already.
APPLICATION_POLL_S = 0.02

Step = tessel.FlashStep
# The tool's own step beside the engine's, in the JSON document's
# "failed_step": a drive heard at 1 Mbit/s in its application, on a faster
# bus, which is not flashed.
OTHER_RATE = "other rate"
STEP_TEXT = {
    Step.INIT: "no bootloader answered the init command",
    Step.PAGE_PROGRAM: "the page program command was not acknowledged",
    Step.PAGE_DATA: "a chunk of its data was not acknowledged",
    Step.PAGE_CRC: "its write command (the page's CRC) was refused",
}


@dataclass
class DriveResult:
    """One drive's outcome, as its result line and the JSON document give it."""

    drive: int
    updated: bool
    pages: int  # the image's pages
    pages_taken: int  # pages the drive acknowledged in its last try
    tries: int
    seconds: float  # from the first command to the application's answer
    application_s: Optional[float] = None  # from the boot command to the answer
    from_bootloader: bool = False
    failed_step: Optional[str] = None  # the step's label, as the JSON document gives it
    failed_page: Optional[int] = None
    next_command: Optional[str] = None
    detail: str = ""  # what failed, in words
    profile: Optional[str] = None  # "applied", or why not; None: no --then-apply
    profile_ok: bool = True


@dataclass
class Policy:
    """What the tool's additions are asked to do, from its command line."""

    retries: int = DEFAULT_RETRIES
    application_limit_s: float = DEFAULT_APPLICATION_LIMIT_S
    app_rate: str = "1M"  # the rate the drives' applications answer at
    image_path: str = "FILE"
    device: Optional[str] = None
    extra_options: list[str] = field(default_factory=list)


def application_answer_s(adapter: tessel.Tessel, drive: int, rate: str,
                         limit_s: float) -> Optional[float]:
    """Seconds until the drive answers the diagnostic command in its
    application at `rate` (where the adapter is left), counted from now, the
    boot command just acknowledged; None when it does not within `limit_s`.
    A bootloader answers no drive command, at any rate."""
    started = time.monotonic()
    switched = failures.succeeds(lambda: adapter.set_bus_rate(rate))
    while switched:
        if scan.diagnostic(adapter, drive):
            return time.monotonic() - started
        if adapter.adapter_unavailable or time.monotonic() - started >= limit_s:
            break
        time.sleep(APPLICATION_POLL_S)
    if adapter.adapter_unavailable:
        # The check's answer to the form: the drive failed with the adapter gone.
        raise tessel.AdapterGone(failures.ADAPTER_GONE)
    return None


def failure_words(step: Optional[tessel.FlashStep], page: Optional[int]) -> str:
    where = f"page {page}: " if page is not None else ""
    words = STEP_TEXT.get(step) if step is not None else None
    return where + (words or "the upload failed")


def restart_message(failed: tessel.DriveFlashResult, retries: int) -> str:
    """What the tool says before the form starts a drive's upload over."""
    return (f"drive {failed.drive}: {failure_words(failed.failed_step, failed.failed_page)}; "
            f"starting over from the init command (try {failed.tries + 1} of {retries + 1})")


def next_command(drive: int, policy: Policy, wait: bool = True) -> str:
    """The command that writes the image into the drive from where it is now."""
    words = ["tessel", "flash", str(drive)]
    if wait:
        words.append("--wait")
    if policy.app_rate != "1M":
        words += ["--baud", policy.app_rate]
    words += ["--image", policy.image_path]
    if policy.device:
        words += ["--device", policy.device]
    return shlex.join(words)


def scan_command(policy: Policy) -> str:
    """The command that lists the drives on the bus."""
    words = ["tessel", "scan"]
    if policy.app_rate != "1M":
        words += ["--baud", policy.app_rate]
    if policy.device:
        words += ["--device", policy.device]
    return shlex.join(words)


@dataclass
class Sighting:
    """Where the tool's scans heard a drive whose bootloader never answered
    (flash_advice.py): the rate its id answered at, None at no rate."""

    heard_at: Optional[str]


def _not_where_asked(result: DriveResult, look: Sighting, policy: Policy) -> None:
    """A drive no bootloader answered for, that the scan heard elsewhere or
    nowhere: no power cycle brings a bootloader to the init command then."""
    words = STEP_TEXT[Step.INIT]
    if look.heard_at is None:
        rates = ", ".join(flash_advice.RATES)
        result.detail = (f"{words}, and no bus scan at any rate ({rates}) heard drive "
                         f"{result.drive}: is the id right?")
        result.next_command = scan_command(policy)
    else:
        result.detail = (f"{words}: drive {result.drive} answers a bus scan at {look.heard_at}, "
                         f"not at {policy.app_rate}")
        at_its_rate = dataclasses.replace(policy, app_rate=look.heard_at)
        result.next_command = next_command(result.drive, at_its_rate, wait=False)


def drive_result(form_result: tessel.DriveFlashResult, failed_tries: Sequence[tuple],
                 application_s: Optional[float], policy: Policy,
                 sighting: Optional[Sighting] = None) -> DriveResult:
    """The tool's account of one drive the flash form is done with: its
    restarts (`failed_tries`: the step and page of each try before the last),
    when it took its whole image, how long its application took to answer
    (None: it did not), and, for one whose bootloader never answered, where
    a scan heard it (None: no scan was made). A drive whose application does
    not answer has failed, whatever the boot command's answer."""
    gone = form_result.adapter_gone
    drive, tries = form_result.drive, form_result.tries
    result = DriveResult(drive=drive, updated=form_result.updated, pages=form_result.page_count,
                         pages_taken=form_result.pages_written, tries=tries,
                         seconds=form_result.upload_seconds + form_result.check_seconds,
                         from_bootloader=form_result.from_bootloader)
    step, page = form_result.failed_step, form_result.failed_page
    if form_result.updated:
        result.application_s = application_s
    elif step in (Step.APPLICATION_CHECK, Step.BOOT):
        # The boot command's answer does not count: only the application's.
        result.failed_step = Step.APPLICATION_CHECK.label
        result.detail = f"all {result.pages} pages taken and the boot command sent, but "
        result.detail += ("the adapter went before its application answered" if gone else
                          f"its application did not answer at {policy.app_rate} within "
                          f"{policy.application_limit_s:g} s (still in its bootloader?)")
        result.next_command = next_command(drive, policy)
    else:
        result.failed_step, result.failed_page = step.label if step else None, page
        result.detail = failure_words(step, page)
        if tries > 1:
            alike = all(tuple(earlier) == (step, page) for earlier in failed_tries)
            result.detail += f", on each of {tries} tries" if alike else f" (try {tries})"
        if step == Step.INIT and not gone:
            result.detail += " (power-cycle the drive when the command asks)"
        result.next_command = next_command(drive, policy)
        if step == Step.INIT and sighting is not None and sighting.heard_at != policy.app_rate:
            _not_where_asked(result, sighting, policy)
    if gone:
        result.detail = f"{failures.ADAPTER_GONE} (unplugged?); {result.detail}"
    return result


def left_by_adapter_gone(drive: int) -> DriveResult:
    """A drive the all-drives form did not reach: the adapter went before it."""
    return DriveResult(drive=drive, updated=False, pages=0, pages_taken=0, tries=0, seconds=0.0,
                       detail=f"not flashed: {failures.ADAPTER_GONE} (unplugged?)")


def not_flashed(drive: int, bus_rate: str, policy: Policy) -> DriveResult:
    """A drive whose application answers at 1 Mbit/s only, on a faster bus:
    it is named, not flashed, since the bus was asked for at another rate."""
    at_its_rate = dataclasses.replace(policy, app_rate=scan.BOOTLOADER_RATE)
    return DriveResult(
        drive=drive, updated=False, pages=0, pages_taken=0, tries=0, seconds=0.0,
        failed_step=OTHER_RATE,
        detail=f"not flashed: its application answers at {scan.BOOTLOADER_RATE}, not at the "
               f"bus's {bus_rate}",
        next_command=next_command(drive, at_its_rate, wait=False))


@dataclass
class WaitingDrives:
    """What a scan at 1 Mbit/s hears on a faster bus besides the bus's drives."""

    in_bootloader: list[int] = field(default_factory=list)
    application_at_1m: list[int] = field(default_factory=list)


def drives_waiting_at_1m(adapter: tessel.Tessel, bus_rate: str, heard: Sequence[int],
                         max_drive_id: int) -> WaitingDrives:
    """The drives a scan at 1 Mbit/s hears besides `heard` (the bus's), on a
    bus at another rate; leaves the adapter at the bus's rate. A bootloader
    answers the scan (the adapter hears its id) but no drive command, so a
    drive that answers there without a diagnostic text waits in its bootloader."""
    waiting = WaitingDrives()
    if bus_rate == scan.BOOTLOADER_RATE:
        return waiting  # the bus's own scan heard them, and the form reaches them
    for drive in scan.heard_only_at_bootloader_rate(adapter, bus_rate, heard, max_drive_id):
        if drive.diagnostic is None:
            waiting.in_bootloader.append(drive.id)
        else:
            waiting.application_at_1m.append(drive.id)
    return waiting


def result_line(result: DriveResult) -> str:
    """`ID updated: ...` or `ID failed: ...`: the first two words for
    scripts, the details after the colon."""
    if result.updated:
        tries = f"{result.tries} {'try' if result.tries == 1 else 'tries'}"
        source = ", from its bootloader" if result.from_bootloader else ""
        line = (f"{result.drive} updated: {result.pages} pages, {tries}{source}, application "
                f"answered after {result.application_s:.3f} s")
    else:
        line = f"{result.drive} failed: {result.detail}"
        if result.next_command:
            line += f"; next: {result.next_command}"
    if result.profile is not None:
        line += f"; profile: {result.profile}"
    return line


def drive_document(result: DriveResult) -> dict:
    return {
        "id": result.drive,
        "result": "updated" if result.updated else "failed",
        "pages": result.pages_taken,
        "tries": result.tries,
        "seconds": round(result.seconds, 3),
        "application_s": (None if result.application_s is None
                          else round(result.application_s, 3)),
        "from_bootloader": result.from_bootloader,
        "failed_step": result.failed_step,
        "failed_page": result.failed_page,
        "next": result.next_command,
        "profile": result.profile,
    }


def flash_document(image_path: str, image_pages: int, bus_rate: str, retries: int,
                   results: Sequence[DriveResult], not_reached: Sequence[int]) -> dict:
    """The run as one JSON document."""
    return {
        "image": image_path,
        "image_pages": image_pages,
        "bus_rate": bus_rate,
        "retries": retries,
        "drives": [drive_document(result) for result in results],
        "interrupted": list(not_reached),
    }
