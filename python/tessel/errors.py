"""The exceptions of the tessel module: one family under `TesselError`.

Every way an operation on the adapter or a drive fails has a subclass of its
own, so a script catches the one base, or the kinds it handles. The PEP 8
methods (``enable_drive``, ``scan`` ...) raise them with the library's own
message; the C++-named mirror keeps returning what the library returns.
`AdapterNotFound` stays an `OSError` and `ImageError` a `ValueError`, as they
always were. Nothing here talks to the adapter.
"""

from __future__ import annotations


class TesselError(Exception):
    """An operation on the adapter or a drive failed; str() says what and why."""


class NoReply(TesselError):
    """The adapter (or the drive behind it) gave no reply within the time-out."""


class Refused(TesselError):
    """A reply of the right kind came, but it refused: its status is not 1
    (a drive that did not take the command), or a bootloader answer that is
    not "OK"."""


class UnexpectedReply(TesselError):
    """A reply of another kind came than the request asked for (or one too
    long for its kind)."""


class InUpdateMode(TesselError):
    """The adapter is in update mode (between begin and end), which takes no
    requests: nothing was sent."""


class DriveNotRegistered(TesselError, ValueError):
    """The drive id is not in the adapter's drive list (add it first); also a
    ValueError, as the lookup has always raised."""


class AdapterGone(TesselError):
    """A write to the adapter failed: it was unplugged, or its node vanished."""


class BadArgument(TesselError, ValueError):
    """An argument the wire cannot carry (a payload over 64 bytes, a watchdog
    over 65535 ms), or a drive list already full: nothing was sent. Also a
    ValueError."""


class ImageError(TesselError, ValueError):
    """A firmware image file was refused before anything was sent; the text
    names the file, the problem and where. Also a ValueError."""


class AdapterNotFound(TesselError, OSError):
    """No adapter could be opened; also an OSError.

    `errno` is ENODEV when discovery matched no node, else the error of
    opening the node it matched (EACCES: the user may not open it); `reason`
    is the link's account of why the node could not be opened ("cannot open
    /dev/ttyACM0: Permission denied"; "" when no node matched)."""

    reason: str = ""


class AdapterBusy(AdapterNotFound):
    """The adapter's node is held by another program (or another open in this
    one); `errno` is EBUSY, `node` the node and `pid` the holder (0 when
    unknown)."""

    node: str = ""
    pid: int = 0
