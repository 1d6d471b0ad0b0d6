"""`tessel flash --all` over several adapters: every bus of a robot flashed at
once, one thread per adapter.

Each bus runs the all-drives form exactly as `tessel flash --all` runs it on
one adapter (flash.py: its drives in turn, the restarts after a failed page,
the check after boot, the drives waiting at 1M), so a robot of two buses takes
about as long as one bus. The report is one: a line per drive as soon as it is
done, named ADAPTER:ID, or with --json one document for every bus at the end.
A stop signal lets each bus finish the upload under way and report it; no bus
begins another. An adapter that cannot be opened fails its bus alone: the
others are flashed all the same.
"""

from __future__ import annotations

import argparse
import copy
import sys
import threading
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence

import tessel
from tessel import documents, failures, flash, flash_checks
from tessel.buses import Bus
from tessel.failures import EXIT_DRIVE_FAILED, EXIT_NO_ADAPTER, EXIT_OK, AdapterFault
from tessel.stopping import StopSignals
from tessel.flash_checks import DriveResult
from tessel.library_lines import announcement_hidden

# What a drive the robot file lists but no scan heard failed at.
NOT_HEARD = "scan"


@dataclass
class BusOutcome:
    bus: Bus
    results: list[DriveResult] = field(default_factory=list)
    not_reached: list[int] = field(default_factory=list)
    failure: Optional[str] = None  # why the adapter could not be used


class BusReport(flash.Report):
    """One bus's part of the run's report: its lines on standard output name
    the adapter (`legs:10 updated: ...`), one line at a time across the buses."""

    def __init__(self, bus: Bus, as_json: bool, printing: threading.Lock) -> None:
        super().__init__(as_json=True)  # the lines are this class's to print
        self.bus = bus
        self.lines = not as_json
        self.printing = printing

    def add(self, result: DriveResult) -> None:
        super().add(result)
        if self.lines:
            with self.printing:
                print(f"{self.bus.name}:{flash_checks.result_line(result)}", flush=True)


def not_heard(drive: int, policy: flash_checks.Policy, robot_file: str) -> DriveResult:
    """A drive the robot file lists on a bus where no scan heard it."""
    return DriveResult(drive=drive, updated=False, pages=0, pages_taken=0, tries=0, seconds=0.0,
                       failed_step=NOT_HEARD,
                       detail=f"not flashed: {robot_file} lists it, but it did not answer the "
                              "bus scan (off, or at another id or data rate?)",
                       next_command=flash_checks.next_command(drive, policy))


def flash_bus(bus: Bus, args: argparse.Namespace, image: tessel.FirmwareImage,
              message: Callable[[str], None], interrupted: Callable[[], bool],
              printing: threading.Lock) -> BusOutcome:
    """Every drive of one bus, as `tessel flash --all` flashes one adapter's."""
    outcome = BusOutcome(bus)
    bus_args = copy.copy(args)
    bus_args.baud, bus_args.device = bus.baud, bus.device
    def opened(rate: str) -> tessel.Tessel:
        with announcement_hidden(args.verbose):
            return tessel.Tessel(rate, args.verbose, device=bus.device)

    run = flash.Run(bus_args, image, None, lambda text: message(f"{bus.name}: {text}"),
                    interrupted, opened)
    run.report = BusReport(bus, args.json, printing)
    try:
        outcome.not_reached = flash.flash_all(run)
        if run.adapter_gone:
            raise failures.adapter_gone()
    except tessel.AdapterNotFound as error:
        outcome.failure = f"no adapter: {error}"
    except AdapterFault as error:
        outcome.failure = str(error)
    outcome.results = run.report.results
    done = {result.drive for result in outcome.results} | set(outcome.not_reached)
    if outcome.failure is None and not interrupted():
        for drive in bus.listed:
            if drive not in done:
                run.report.add(not_heard(drive, run.policy, args.robot))
    return outcome


def flash_buses(args: argparse.Namespace, image: tessel.FirmwareImage, buses: Sequence[Bus],
                message: Callable[[str], None],
                interrupted: Callable[[], bool]) -> list[BusOutcome]:
    """Every bus at once, a thread each; the outcomes in the buses' order."""
    printing = threading.Lock()
    outcomes: list[Optional[BusOutcome]] = [None] * len(buses)
    raised: list[BaseException] = []

    def flash_one(index: int) -> None:
        try:
            outcomes[index] = flash_bus(buses[index], args, image, message, interrupted,
                                        printing)
        except BaseException as error:  # raised again on the main thread
            raised.append(error)

    threads = [threading.Thread(target=flash_one, args=(index,), name=f"flash {bus.name}")
               for index, bus in enumerate(buses)]
    for thread in threads:
        thread.start()
    for thread in threads:
        # A timed join keeps the main thread hearing stop signals.
        while thread.is_alive():
            thread.join(0.1)
    if raised:
        raise raised[0]
    return [outcome for outcome in outcomes if outcome is not None]


def document(args: argparse.Namespace, pages: int, outcomes: Sequence[BusOutcome]) -> dict:
    """The run as one JSON document: the adapters, then every drive of every
    bus naming its adapter."""
    return {
        "image": args.image,
        "image_pages": pages,
        "retries": args.retries,
        "adapters": [{"adapter": o.bus.name, "device": o.bus.device, "bus_rate": o.bus.baud,
                      "failure": o.failure} for o in outcomes],
        "drives": [{"adapter": o.bus.name, **flash_checks.drive_document(result)}
                   for o in outcomes for result in o.results],
        "interrupted": [{"adapter": o.bus.name, "id": drive}
                        for o in outcomes for drive in o.not_reached],
    }


def exit_status(outcomes: Sequence[BusOutcome]) -> int:
    if any(outcome.failure is not None for outcome in outcomes):
        return EXIT_NO_ADAPTER
    results = [result for outcome in outcomes for result in outcome.results]
    if results and all(result.updated and result.profile_ok for result in results):
        return EXIT_OK
    return EXIT_DRIVE_FAILED


def run(args: argparse.Namespace, buses: Sequence[Bus], message: Callable[[str], None],
        stops: StopSignals) -> int:
    """`tessel flash --all` over `buses`: the image read and checked first,
    then every bus at once; the exit status of the run."""
    if args.then_apply:
        raise flash.Refused("flash: --then-apply takes a profile of one bus, not of several "
                            "adapters (`tessel apply --robot FILE` applies a robot's)")
    image = flash.read_checked_image(args.image, args.force, message)
    if not args.verbose:
        # The library's dialogue, a progress bar per bus drawn over one
        # another, would name no bus: the named lines here stand for it.
        tessel.library_output_to_stderr(False)
    # As on one adapter: a stop signal lets each bus finish the upload under
    # way and report it, and the run then ends as interrupted.
    with stops.held(lambda: message("stopping once the upload under way has ended")) \
            as interrupted:
        outcomes = flash_buses(args, image, buses, message, interrupted)
        for outcome in outcomes:
            if outcome.failure is not None:
                message(f"{outcome.bus.name}: {outcome.failure}; its drives were not flashed")
        if args.json:
            documents.emit(document(args, len(image.page_crcs), outcomes))
        sys.stdout.flush()
    return exit_status(outcomes)
