"""help() on the module tells the truth: every public method and property has a
docstring of its own, and a data rate is typed with its accepted values."""

import re

import pytest

import tessel

CLASSES = [tessel.Tessel, tessel.Dx45, tessel.UpdateReplyRecorder, tessel.UpdateLoopFigures,
           tessel.FirmwareImage, tessel.Uploader]
FUNCTIONS = ["read_image", "getTimestamp", "library_output_to_stderr"]

# The lines pybind11 writes itself: signatures and the overload header.
GENERATED = re.compile(r"^(\d+\. )?\w+\(.*\)( -> .*)?$|^Overloaded function\.$")


def own_text(doc: str | None) -> str:
    """A docstring without the lines pybind11 generates."""
    return "\n".join(line for line in (doc or "").splitlines() if not GENERATED.match(line.strip())).strip()


def public_members(cls: type) -> list[tuple[str, object]]:
    return [(name, member) for name, member in vars(cls).items()
            if (not name.startswith("_") or name == "__init__") and not name.startswith("_pybind11")]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_every_public_member_has_a_docstring(cls: type) -> None:
    undocumented = [name for name, member in public_members(cls) if not own_text(member.__doc__)]
    assert not undocumented, f"{cls.__name__}: {undocumented}"
    assert own_text(cls.__doc__)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_module_functions_have_docstrings(name: str) -> None:
    assert own_text(getattr(tessel, name).__doc__)


def test_overloads_each_carry_the_docstring() -> None:
    doc = tessel.Tessel.controlDx45Mode.__doc__
    assert doc.count("controlDx45Mode(self: tessel._tessel.Tessel") == 2
    assert doc.count("C++ Tessel::controlDx45Mode") == 2


@pytest.mark.parametrize("method, parameter", [
    (tessel.Tessel.__init__, "baudrate"),
    (tessel.Tessel.configTesselBaudrate, "baudrate"),
    (tessel.Tessel.configDx45Can, "newBaudrate"),
])
def test_a_data_rate_is_typed_with_its_accepted_values(method: object, parameter: str) -> None:
    signature = method.__doc__.splitlines()[0]
    assert f"{parameter}: TesselBaudrate_E | Literal['1M', '2M', '5M', '8M']" in signature, signature
    assert "object" not in signature, signature
