"""Drive profiles: the settings of a robot's drives kept in a file and applied
to the drives (`tessel apply`, `tessel flash --then-apply`). The drives cannot
report their settings, so the file is the record.

A table per drive id, holding what the drive commands set and what is safe to
set again and again: the current limit, the control mode and the CAN watchdog
(sent with the drive's own id and the bus's rate, which the profile never
changes). Every value passes the guards of the single commands first; a
profile with any bad value sends nothing. Each command must be acknowledged;
--save saves a drive's configuration once all its values were taken.
"""

from __future__ import annotations

import argparse
import os
import stat
import tomllib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import tessel
from tessel import arguments, loop
from tessel.failures import FAILURE_WORDING, ProfileRefused, succeeds


@dataclass
class Setting:
    """One value of the profile for one drive, checked, and how it is sent."""

    drive: int
    key: str
    value: Any
    what: str  # "setting the current limit", as the single command says it
    shown: str  # "current limit 2.5 A"


# Key: (what the single command is called, the text of a value, the single
# command's own check of the value, the types TOML may give and what they are
# called). Sent in this order.
SETTINGS: dict[str, tuple[str, Callable[[Any], str], Callable[[str], Any], tuple[type, ...],
                          str]] = {
    "watchdog_ms": ("setting the CAN watchdog", lambda value: f"CAN watchdog {value} ms"
                    if value else "CAN watchdog none", arguments.watchdog_ms, (int,),
                    "an integer"),
    "current_limit": ("setting the current limit", lambda value: f"current limit {value:g} A",
                      arguments.current_limit, (int, float), "a number"),
    "mode": ("setting the control mode", lambda value: f"control mode {value.name.lower()}",
             arguments.control_mode, (str,), "a string"),
}
SAVING = "saving the configuration in flash"

# A profile is a few lines per drive: a file larger than this is none, and is
# refused before it is read (it could fill the memory).
MAX_PROFILE_BYTES = 1 << 20


def read_profile(path: Path) -> dict[str, Any]:
    """The profile's tables, from a regular file of at most MAX_PROFILE_BYTES;
    ProfileRefused in one line for anything else (a FIFO, which could block
    for ever, a device, a huge file, text that is not TOML)."""
    data = _profile_bytes(path)
    try:
        return tomllib.loads(data.decode("utf-8"))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError, ValueError) as error:
        # ValueError: an integer of more digits than Python reads.
        raise ProfileRefused(f"cannot read {path}: {error}") from None
    except RecursionError:
        raise ProfileRefused(f"cannot read {path}: its values are nested too deeply") from None


def _profile_bytes(path: Path) -> bytes:
    """The file's bytes. Looked at before it is opened, so that no device is
    opened at all; opened without blocking, and looked at again through the
    open file, in case the name changed hands in between."""
    try:
        _refuse_unless_profile_file(path, os.stat(path))
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as source:
            _refuse_unless_profile_file(path, os.fstat(fd))
            data = source.read(MAX_PROFILE_BYTES + 1)
    except OSError as error:
        raise ProfileRefused(f"cannot read {path}: {error.strerror or error}") from None
    if len(data) > MAX_PROFILE_BYTES:
        raise ProfileRefused(_too_large(path))
    return data


def _refuse_unless_profile_file(path: Path, info: os.stat_result) -> None:
    if stat.S_ISDIR(info.st_mode):
        raise ProfileRefused(f"cannot read {path}: it is a folder, not a profile")
    if not stat.S_ISREG(info.st_mode):
        raise ProfileRefused(f"cannot read {path}: {_kind_of_file(info.st_mode)}, not a regular "
                             "file: give the profile itself")
    if info.st_size > MAX_PROFILE_BYTES:
        raise ProfileRefused(_too_large(path))


def _too_large(path: Path) -> str:
    return (f"cannot read {path}: it holds more than the {MAX_PROFILE_BYTES} bytes (1 MiB) a "
            "profile may hold")


def _kind_of_file(mode: int) -> str:
    if stat.S_ISFIFO(mode):
        return "a FIFO (named pipe)"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def checked_settings(path: Path, table: dict[str, Any]) -> dict[int, list[Setting]]:
    """Each drive's settings (drives in the file's order, settings in the
    order they are sent), checked; ProfileRefused naming every bad value when
    any is bad."""
    problems = []
    drives: dict[int, list[Setting]] = {}
    if not table:
        problems.append(f"{path}: no drive table (a [ID] table per drive, e.g. [10])")
    for key, values in table.items():
        try:
            drive = arguments.drive_id(key)
        except argparse.ArgumentTypeError as error:
            problems.append(f"{path}: [{key}]: {error}")
            continue
        if not isinstance(values, dict):
            problems.append(f"{path}: {key} is not a table of a drive's settings ([{key}])")
            continue
        if drive in drives:
            problems.append(f"{path}: [{key}]: drive {drive} has a table already")
            continue
        if not values:
            problems.append(f"{path}: [{key}]: no setting")
        drives[drive] = []
        for name, value in values.items():
            problem = _check(drive, name, value, drives[drive])
            if problem:
                problems.append(f"{path}: [{key}] {name}: {problem}")
    if problems:
        raise ProfileRefused("\n".join(problems))
    order = list(SETTINGS)
    for settings in drives.values():
        settings.sort(key=lambda setting: order.index(setting.key))
    return drives


def _check(drive: int, name: str, value: Any, settings: list[Setting]) -> str:
    """Appends the checked setting to `settings`; else returns what is wrong."""
    if name not in SETTINGS:
        return (f"not a setting a profile sets (it sets {', '.join(SETTINGS)}; never the id or "
                "the data rate)")
    what, shown, check, types, kind = SETTINGS[name]
    if isinstance(value, bool) or not isinstance(value, types):
        return f"{_short(value)} is not {kind}"
    try:
        checked = check(str(value))
    except argparse.ArgumentTypeError as error:
        return str(error)
    settings.append(Setting(drive, name, checked, what, shown(checked)))
    return ""


def _short(value: Any) -> str:
    """A value as a refusal quotes it: a nested table or list is not spelt out."""
    try:
        text = repr(value)
    except (RecursionError, ValueError):
        return "a nested value"
    return text if len(text) <= 40 else text[:37] + "..."


def _send(adapter: tessel.Tessel, setting: Setting, rate: str) -> None:
    """Raises what the library raises (failures.COMMAND_FAILURES) when it is not taken."""
    if setting.key == "watchdog_ms":
        # The CAN configuration restates the id and the rate: the drive's own.
        loop.set_watchdog(adapter, setting.drive, setting.value, rate)
    elif setting.key == "current_limit":
        adapter.set_current_limit(setting.drive, setting.value)
    else:
        # The library looks the drive up in its list for the mode.
        adapter.add_drive(setting.drive)
        adapter.set_drive_mode(setting.drive, setting.value)


def apply_drive(adapter: tessel.Tessel, drive: int, settings: list[Setting], rate: str,
                save: bool, message: Callable[[str], None]) -> str:
    """Sends one drive's settings (and saves them when asked), each
    acknowledged, stopping at the first that is not; what failed, or "" when
    every command was acknowledged."""
    for setting in settings:
        if not succeeds(lambda: _send(adapter, setting, rate)):
            return f"{setting.what} ({setting.shown}) failed: {FAILURE_WORDING}"
        message(f"drive {drive}: {setting.shown}: done")
    if save:
        if not succeeds(lambda: adapter.save_drive_configuration(drive)):
            return f"{SAVING} failed: {FAILURE_WORDING}"
        message(f"drive {drive}: {SAVING} done")
    return ""
