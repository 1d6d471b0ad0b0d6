"""The tool's option values: every parser of a value and every limit it is
held to, in one place, for the command line and for profiles alike.

Each parser reads the text and checks the range, and answers a value that is
not a number of its kind, or one out of range, with argparse's
ArgumentTypeError in the tool's words. The limits come from the library where
it states them (the highest drive id, the data rates, the drive modes).
"""

from __future__ import annotations

import argparse
import math
import struct
from typing import Callable, TypeVar

import tessel

Value = TypeVar("Value")

MAX_DRIVE_ID = tessel.MAX_DRIVE_ID
# The CAN configuration command carries the watchdog in 16 bits.
MAX_WATCHDOG_MS = 0xFFFF
# The bus's data rates, as the library names them (CAN_BAUD_1M: "1M").
RATES = tuple(name.removeprefix("CAN_BAUD_") for name in tessel.DataRate.__members__)
RATES_TEXT = ", ".join(RATES[:-1]) + f" or {RATES[-1]}"
MODES = {mode.name.lower(): mode
         for mode in (tessel.IDLE, tessel.POSITION, tessel.VELOCITY, tessel.TORQUE,
                      tessel.IMPEDANCE)}
# The largest current limit the tool sends. Not a rating of the drive (the library
# sends any value): a guard against a slip of the keyboard (1e9, a misplaced
# decimal point) reaching a drive that would take it. A larger limit is set
# through the library.
MAX_CURRENT_LIMIT_A = 50.0
MAX_PORT = 65535
# How often `tessel flash` may start an upload over, and how long it may wait
# for a new application's answer: past these a run only hides a broken drive.
MAX_RETRIES = 10
MAX_APPLICATION_LIMIT_S = 60.0


def number(text: str, parse: Callable[[str], Value], what: str) -> Value:
    """`text` read by `parse`; an argparse error "'TEXT' is not WHAT" when it
    is not one."""
    try:
        return parse(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not {what}") from None


def drive_id(text: str) -> int:
    value = number(text, lambda t: int(t, 0), "a drive id")
    if not 0 <= value <= MAX_DRIVE_ID:
        raise argparse.ArgumentTypeError(f"drive id {value} is outside 0..{MAX_DRIVE_ID}")
    return value


def watchdog_ms(text: str) -> int:
    value = number(text, int, "a number of milliseconds")
    if not 0 <= value <= MAX_WATCHDOG_MS:
        raise argparse.ArgumentTypeError(
            f"watchdog {value} ms is outside 0..{MAX_WATCHDOG_MS} (0: none)")
    return value


def armed_watchdog_ms(text: str) -> int:
    value = watchdog_ms(text)
    if value == 0:
        raise argparse.ArgumentTypeError(
            f"watchdog 0 ms arms nothing: give 1..{MAX_WATCHDOG_MS} (--no-watchdog for none)")
    return value


def current_limit(text: str) -> float:
    value = number(text, float, "a current in amperes")
    if not math.isfinite(value) or not 0 < value <= MAX_CURRENT_LIMIT_A:
        raise argparse.ArgumentTypeError(
            f"current limit {text} A is not a number above 0 and at most "
            f"{MAX_CURRENT_LIMIT_A:g} A")
    return as_sent(value, text, "current limit", "A")


def positive_seconds(text: str) -> float:
    value = number(text, float, "a number of seconds")
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text} seconds is not a positive time")
    return value


def retries_count(text: str) -> int:
    value = number(text, int, "a number of retries")
    if not 0 <= value <= MAX_RETRIES:
        raise argparse.ArgumentTypeError(f"{value} retries is outside 0..{MAX_RETRIES}")
    return value


def limit_seconds(text: str) -> float:
    value = number(text, float, "a number of seconds")
    if not 0 < value <= MAX_APPLICATION_LIMIT_S:
        raise argparse.ArgumentTypeError(
            f"{text} seconds is not above 0 and at most {MAX_APPLICATION_LIMIT_S:g}")
    return value


def port_number(text: str) -> int:
    value = number(text, int, "a port number")
    if not 0 <= value <= MAX_PORT:
        raise argparse.ArgumentTypeError(f"port {value} is outside 0..{MAX_PORT} (0: any free one)")
    return value


def control_mode(text: str) -> tessel.DriveMode:
    try:
        return MODES[text.lower()]
    except KeyError:
        raise argparse.ArgumentTypeError(
            f"mode '{text}' is not one of {', '.join(MODES)}") from None


# What the bash completion offers for a control mode (see completion.py).
control_mode.completion_words = tuple(MODES)  # type: ignore[attr-defined]


# How far a value may move on its way into a drive's 32-bit float: its
# rounding, and no more (near the float's lower end it loses digits, or all).
FLOAT32_TOLERANCE = 1e-6


def as_sent(value: float, text: str, what: str, unit: str) -> float:
    """`value` as the drive receives it, a 32-bit float; an argparse error
    naming what would arrive when that is not the value given, its rounding
    aside (1e-50 would arrive as 0)."""
    sent = float(struct.unpack("<f", struct.pack("<f", value))[0])
    if not math.isfinite(sent) or abs(sent - value) > FLOAT32_TOLERANCE * abs(value):
        raise argparse.ArgumentTypeError(f"{what} {text} {unit} would reach the drive as "
                                         f"{sent:g} {unit} (a 32-bit float)")
    return sent
