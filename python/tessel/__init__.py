"""Python bindings of the Tessel library and the `tessel` drive tool.

The API has PEP 8 names (``Tessel``, ``scan``, ``add_drive``, ``set_drive_mode``,
``enable_drive``, ``begin_update``, ``drive(id).position`` ...), and an operation
that fails raises an exception of one family: ``TesselError``, with a subclass
per kind (``NoReply``, ``Refused``, ``UnexpectedReply``, ``InUpdateMode``,
``DriveNotRegistered``, ``AdapterGone``, ``BadArgument``, ``ImageError``,
``AdapterNotFound`` and its ``AdapterBusy``), its text the library's message.
The C++ library's own names (``ping``, ``addDx45``, ``controlDx45Mode`` ...)
still work, answering as the library does, with ``True`` or ``False``, but are
deprecated: ``tessel.compat`` holds them and its ``NAMES`` gives each one's
PEP 8 form. The module never ends the interpreter, and calls that wait for the
adapter release the interpreter lock. Any number of ``Tessel`` objects may be
open at once, one per adapter, and ``UpdateGroup([t1, t2])`` runs their update
loops on one schedule. ``device=`` (default: ``TESSEL_DEVICE``) chooses the
adapter, ``adapters()`` lists them.

    with tessel.Tessel("1M", False, device="/dev/ttyACM1") as t:
        print(t.scan())

Firmware from a file: ``tessel.read_image(path)`` reads and checks a raw
binary, Intel HEX or ELF image (``tessel.ImageError`` when it is refused), and
``tessel.Uploader(t, image).perform(id, fromBootloader)`` writes it into a drive.
The flasher's three forms, with hooks for progress, each drive's result, a stop
request, restarts and a check after boot, are ``tessel.flash_one_drive``,
``flash_waiting_drive`` and ``flash_all_drives``.

The library's own lines ("[TESSEL] ...", "[USB] ...") go to the ``logging``
logger ``tessel`` at level INFO: as soon as the call that printed them returns,
lines of the update loop's threads when the main thread next runs Python code,
and at once with ``tessel.flush_library_lines()``. ``library_output_to_stderr()``
or ``library_output_to_stdout()`` send them there instead.
"""

import sys

from tessel._tessel import (
    APPLICATION_START_ADDRESS,
    CAN_BAUD_1M,
    CAN_BAUD_2M,
    CAN_BAUD_5M,
    CAN_BAUD_8M,
    CONFIG,
    IDLE,
    IMPEDANCE,
    MAX_DRIVE_ID,
    MAX_IMAGE_SIZE,
    MAX_UPDATE_DRIVES,
    PAGE_SIZE,
    POSITION,
    TORQUE,
    UPDATE,
    VELOCITY,
    AdapterMode,
    BusFault,
    BusHealth,
    DataRate,
    DriveFlashResult,
    DriveHealth,
    DriveMode,
    Dx45,
    Failure,
    FirmwareImage,
    FlashFormResult,
    FlashStep,
    ReplyRow,
    Tessel,
    UpdateGroup,
    UpdateLoopFigures,
    UpdateReplyRecorder,
    Uploader,
    __version__,
    adapters,
    flash_all_drives,
    flash_one_drive,
    flash_waiting_drive,
    flush_library_lines,
    library_output_to_stderr,
    library_output_to_stdout,
    read_image,
    timestamp_ms,
)
from tessel._tessel import compat
from tessel.errors import (
    AdapterBusy,
    AdapterGone,
    AdapterNotFound,
    BadArgument,
    DriveNotRegistered,
    ImageError,
    InUpdateMode,
    NoReply,
    Refused,
    TesselError,
    UnexpectedReply,
)

__all__ = [
    "APPLICATION_START_ADDRESS",
    "CAN_BAUD_1M",
    "CAN_BAUD_2M",
    "CAN_BAUD_5M",
    "CAN_BAUD_8M",
    "CONFIG",
    "IDLE",
    "IMPEDANCE",
    "MAX_DRIVE_ID",
    "MAX_IMAGE_SIZE",
    "MAX_UPDATE_DRIVES",
    "PAGE_SIZE",
    "POSITION",
    "TORQUE",
    "UPDATE",
    "VELOCITY",
    "AdapterBusy",
    "AdapterGone",
    "AdapterMode",
    "BusFault",
    "BusHealth",
    "AdapterNotFound",
    "BadArgument",
    "DataRate",
    "DriveFlashResult",
    "DriveHealth",
    "DriveMode",
    "DriveNotRegistered",
    "Dx45",
    "Failure",
    "FirmwareImage",
    "FlashFormResult",
    "FlashStep",
    "ImageError",
    "InUpdateMode",
    "NoReply",
    "Refused",
    "ReplyRow",
    "Tessel",
    "TesselError",
    "UnexpectedReply",
    "UpdateGroup",
    "UpdateLoopFigures",
    "UpdateReplyRecorder",
    "Uploader",
    "__version__",
    "compat",
    "adapters",
    "flash_all_drives",
    "flash_one_drive",
    "flash_waiting_drive",
    "flush_library_lines",
    "library_output_to_stderr",
    "library_output_to_stdout",
    "read_image",
    "timestamp_ms",
]

# `import tessel.compat` finds the bindings' own module of the C++ names.
sys.modules[f"{__name__}.compat"] = compat


def __getattr__(name: str) -> object:
    """The module's C++ names (``getTimestamp``, ``TesselBaudrate_E`` ...), deprecated."""
    return compat.module_attribute(name)
