"""The C++ library's names, kept for scripts written against them: deprecated.

Before the module spoke PEP 8 it mirrored the C++ names (``Tessel.ping``,
``addDx45``, ``controlDx45Mode``, ``getDx45FromList``, ``Dx45.getPosition``,
``tessel.getTimestamp``, ``TesselBaudrate_E`` ...). Each still works on the
public classes and the module, answering as the C++ operation does (``True``
or ``False``, ``None``, the library's lines printed), but stays out of
``dir()`` and warns once (``DeprecationWarning``) with the public name to use.
The classes here hold them; ``NAMES`` is the one table of them, which the
public classes take their docstrings from::

    for name in tessel.compat.NAMES:
        print(f"{name.owner}.{name.cpp_name} -> {name.pep8_name}")
"""

from typing import NamedTuple

from tessel._tessel import compat as _bound


class Name(NamedTuple):
    """One row of the rename table."""

    owner: str
    """The public class (``"Tessel"``, ``"Dx45"`` ...), or ``"tessel"`` for the module."""
    cpp_name: str
    """The C++ library's name, kept here."""
    pep8_name: str
    """The public name."""
    try_form: str
    """The library's ``try*`` operation the public name calls (``""``: none)."""
    doc: str
    """The public name's docstring."""
    answer: str
    """How the C++ name answers where the public one raises (``""``: alike)."""


NAMES: tuple[Name, ...] = tuple(Name(*row) for row in _bound.NAMES)

Tessel = _bound.Tessel
Dx45 = _bound.Dx45
UpdateLoopFigures = _bound.UpdateLoopFigures
UpdateReplyRecorder = _bound.UpdateReplyRecorder
Uploader = _bound.Uploader
getTimestamp = _bound.getTimestamp
TesselBaudrate_E = _bound.TesselBaudrate_E
Dx45Mode_E = _bound.Dx45Mode_E
TesselMode_E = _bound.TesselMode_E

__all__ = ["NAMES", "Name", "Tessel", "Dx45", "UpdateLoopFigures", "UpdateReplyRecorder", "Uploader",
           "getTimestamp", "TesselBaudrate_E", "Dx45Mode_E", "TesselMode_E"]
