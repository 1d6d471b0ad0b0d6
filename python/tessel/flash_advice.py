"""What `tessel flash` looks at once a drive failed, so that the next step it
names fits the fault: whether the adapter is still there at all, and, when no
bootloader answered the init command, where a bus scan hears the drive's id
(at the bus's rate, at another rate, or nowhere: a mistyped id).

A drive whose bootloader never answered tells nothing by itself: its id may
be wrong, its bus may run at another rate than --baud, or it may only need a
power cycle (the --wait form). Scanning at the other rates costs a scan each,
so it is done only for a drive that failed so, never before a flash. Nothing
here decides an exit status.
"""

from __future__ import annotations

import contextlib
from typing import Callable, Iterator, Optional

import tessel
from tessel import failures, scan

# The adapter's data rates as the library names them ("1M", "2M" ...).
RATES = tuple(name.removeprefix("CAN_BAUD_") for name in tessel.DataRate.__members__)


def adapter_gone(adapter: tessel.Tessel, rate: str) -> bool:
    """Whether the adapter is gone. A request that went unanswered does not
    tell by itself (the write went out, the adapter vanished before its
    reply); one data-rate request more does, since a write to an adapter that
    vanished fails. It leaves the adapter at `rate`."""
    if not adapter.adapter_unavailable:
        failures.succeeds(lambda: adapter.set_bus_rate(rate))
    return adapter.adapter_unavailable


@contextlib.contextmanager
def gone_is_gone(adapter: tessel.Tessel, rate: str) -> Iterator[None]:
    """A failure within the block on an adapter that turns out to be gone
    becomes the tool's one account of a gone adapter."""
    try:
        yield
    except (failures.AdapterFault, *failures.COMMAND_FAILURES) as failure:
        if adapter_gone(adapter, rate):
            raise failures.adapter_gone() from failure
        raise


def open_answering(open_adapter: Callable[[str], tessel.Tessel], rate: str) -> tessel.Tessel:
    """The adapter, once it answered the reset and data-rate requests of its
    opening; AdapterFault (the adapter gone, or not answering) otherwise."""
    adapter = open_adapter(rate)
    if adapter.answered_at_start:
        return adapter
    gone = adapter_gone(adapter, rate)
    adapter.close()
    if gone:
        raise failures.adapter_gone()
    raise failures.AdapterFault(failures.NOT_ANSWERING_AT_START)


def rate_heard_at(adapter: tessel.Tessel, drive: int, bus_rate: str) -> Optional[str]:
    """The rate a bus scan hears `drive` at: the bus's own first, then each
    other rate in turn; None when no scan hears it. Leaves the adapter at the
    bus's rate."""
    heard_at = None
    with gone_is_gone(adapter, bus_rate):
        for rate in (bus_rate, *(other for other in RATES if other != bus_rate)):
            scan.set_rate(adapter, rate)
            if drive in scan.heard_ids(adapter):
                heard_at = rate
                break
        scan.set_rate(adapter, bus_rate)
    return heard_at
