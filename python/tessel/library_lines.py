"""The library's own lines as the drive tool shows them. The Tessel library
announces every adapter it opens ("[TESSEL] Tessel library version: v2.1",
and setserial's absence) whatever its verbose flag says; the tool shows that
announcement only with -v, and every other line of the library as it is."""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile
import threading
from typing import Iterator

# What opening an adapter prints every time: the library's announcement, and
# the shell's and the library's words on setserial (the low-latency setting
# it tries, and cannot make on a virtual adapter or without setserial).
ANNOUNCEMENT = ("[TESSEL] Tessel library version: ", "[TESSEL] Creating Tessel object.")
SETSERIAL = "setserial"


# Standard error is one per process: threads opening adapters at once (one per
# bus) hold it back one after the other, each passing on what came meanwhile.
_holding = threading.Lock()


def is_announcement(line: str) -> bool:
    return line.startswith(ANNOUNCEMENT) or SETSERIAL in line


@contextlib.contextmanager
def announcement_hidden(verbose: bool) -> Iterator[None]:
    """Within the block (an adapter being opened), standard error is held
    back; when it ends, every line written meanwhile is passed on but the
    announcement, which only `verbose` lets through. At file-descriptor level,
    since setserial's shell writes there itself."""
    if verbose:
        yield
        return
    with _holding:
        with _held_back():
            yield


@contextlib.contextmanager
def _held_back() -> Iterator[None]:
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), 2)
        try:
            yield
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            held.seek(0)
            passed_on = [line for line in held.read().decode(errors="replace")
                         .splitlines(keepends=True) if not is_announcement(line)]
            _write_out("".join(passed_on))


def _write_out(text: str) -> None:
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except OSError:
        pass  # a terminal hung up takes the lines with it
