"""Reading the tool's option values. Each option's own function checks the
range; this module reads the text, so that every option answers a value that
is not a number of its kind in the same words."""

from __future__ import annotations

import argparse
from typing import Callable, TypeVar

Value = TypeVar("Value")


def number(text: str, parse: Callable[[str], Value], what: str) -> Value:
    """`text` read by `parse`; an argparse error "'TEXT' is not WHAT" when it
    is not one."""
    try:
        return parse(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not {what}") from None
