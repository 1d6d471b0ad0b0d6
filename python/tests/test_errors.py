"""The exception family: every failure is a tessel.TesselError of its kind, and
the exceptions scripts caught before are still caught the way they were."""

from __future__ import annotations

import pytest

import tessel
from conftest import Sim

# Each exception, and what a script written before the family may catch it as.
FAMILY = [
    (tessel.NoReply, ()),
    (tessel.Refused, ()),
    (tessel.UnexpectedReply, ()),
    (tessel.InUpdateMode, ()),
    (tessel.DriveNotRegistered, (ValueError,)),
    (tessel.AdapterGone, ()),
    (tessel.ImageError, (ValueError,)),
    (tessel.AdapterNotFound, (OSError,)),
    (tessel.AdapterBusy, (tessel.AdapterNotFound, OSError)),
]


@pytest.mark.parametrize("error, also", FAMILY, ids=lambda value: getattr(value, "__name__", ""))
def test_each_failure_is_a_tessel_error_and_what_it_was(error: type, also: tuple) -> None:
    assert issubclass(error, tessel.TesselError)
    for base in also:
        assert issubclass(error, base), base
    assert error.__doc__
    # The module the bindings raise from holds the same classes.
    assert getattr(tessel._tessel, error.__name__) is error


def test_an_unregistered_drive_is_refused_as_before_and_as_its_kind(
        adapter: tessel.Tessel) -> None:
    for lookup in (adapter.getDx45FromList, adapter.drive):
        with pytest.raises(tessel.DriveNotRegistered) as raised:
            lookup(12)
        assert isinstance(raised.value, ValueError)
        assert str(raised.value) == "getDx45FromList(id): Id not found on the list!"


NO_ADAPTER_SESSION = """
import errno, tessel
try:
    tessel.Tessel("1M", False)
except tessel.TesselError as error:
    print(type(error).__name__, errno.errorcode[error.errno], repr(error.reason), error)
"""


def test_no_adapter_is_caught_as_a_tessel_error(sim: Sim) -> None:
    run = sim.python(NO_ADAPTER_SESSION, sim_options=["--node", "0=other", "--drive", "10"])
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "AdapterNotFound ENODEV '' [USB] Device not found! Try re-plugging the device!"]
