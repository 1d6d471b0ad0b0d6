"""How the drive tool fails: its exceptions, each carrying the exit status the
tool ends with, and the one wording of a drive command that did not go through.

Exit statuses: 0 done, 1 a drive refused or did not answer (or went stale, or
a recording could not be written), 2 wrong usage (a refused image, profile or
file name), 3 no adapter (or the adapter gone, failed or in use by another
program), 130 stopped by a stop signal. The library's own exceptions
(tessel.TesselError) are mapped to these where the tool's parser assembles
its outcome (cli.py).
"""

from __future__ import annotations

import contextlib
from typing import Callable, Iterator

import tessel

EXIT_OK = 0
EXIT_DRIVE_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_ADAPTER = 3
EXIT_INTERRUPTED = 130


class ToolFailure(Exception):
    """A run of the tool that failed; str() is its one message (a line each reason)."""

    exit_status = EXIT_DRIVE_FAILED


class DriveError(ToolFailure):
    """A drive or the adapter refused a command or did not answer; the text names it."""

    exit_status = EXIT_DRIVE_FAILED


class RecordingFailed(ToolFailure):
    """Writing the recording failed; the text names the file and the reason."""

    exit_status = EXIT_DRIVE_FAILED


class AdapterFault(ToolFailure):
    """The adapter itself failed: it did not answer its reset or data-rate
    request, or a write to it failed (unplugged)."""

    exit_status = EXIT_NO_ADAPTER


# The one account of an adapter that vanished during a run (unplugged, or its
# node gone), and of one that is there but did not answer as it was opened.
ADAPTER_GONE = "the adapter is gone"
NOT_ANSWERING_AT_START = "the adapter did not answer its reset or data-rate request"


class GoneAdapter(AdapterFault):
    """The adapter vanished during the run: unplugged, or its node gone."""


def adapter_gone(how: str = "writing to it failed") -> GoneAdapter:
    """The adapter gone, with how the tool found out."""
    return GoneAdapter(f"{ADAPTER_GONE}: {how} (unplugged?)")


class UsageError(ToolFailure):
    """Wrong usage found after parsing (for example an unreadable CSV file)."""

    exit_status = EXIT_USAGE


class ImageRefused(UsageError):
    """Nothing was sent: the image file was refused (the message names the file,
    the problem and where) or the form asked for is not one."""


class ProfileRefused(UsageError):
    """The profile cannot be applied; each line of the text names one reason."""


class Interrupted(KeyboardInterrupt):
    """A stop signal ended the run once its drives were made safe; the text
    says what was done with them ("interrupted; drive 10 disabled"). A
    KeyboardInterrupt, so that whatever lets Ctrl-C through lets it through."""

    exit_status = EXIT_INTERRUPTED


# What the library raises when a drive command fails. The tool words them all
# alike: whatever went wrong (no reply, a refusal, a reply of another kind, an
# adapter that took no request), the user checks the drive and its bus.
COMMAND_FAILURES = (tessel.NoReply, tessel.Refused, tessel.UnexpectedReply, tessel.InUpdateMode,
                    tessel.DriveNotRegistered, tessel.AdapterGone)
FAILURE_WORDING = "the drive refused or did not answer"


@contextlib.contextmanager
def failing_as(what: str) -> Iterator[None]:
    """A command failure within the block becomes DriveError("WHAT failed: ...")
    in the tool's one wording, or the adapter-gone AdapterFault when the
    adapter went away; the library's own account stays its cause."""
    try:
        yield
    except tessel.AdapterGone as failure:
        raise adapter_gone(f"{what} failed") from failure
    except COMMAND_FAILURES as failure:
        raise DriveError(f"{what} failed: {FAILURE_WORDING}") from failure


def succeeds(command: Callable[[], object]) -> bool:
    """Whether the command went through; for clean-ups that go on past a failure."""
    try:
        command()
    except COMMAND_FAILURES:
        return False
    return True
