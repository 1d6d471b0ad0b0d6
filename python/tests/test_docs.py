"""help() on the module tells the truth: every public method and property has a
docstring of its own, a data rate is typed with its accepted values, the
public classes speak PEP 8 alone, and the rename table (tessel.compat.NAMES),
which the C++-named mirror is made from, is the one docs/python.md shows."""

import re
import warnings
from pathlib import Path

import pytest

import tessel

PUBLIC_CLASSES = [tessel.Tessel, tessel.Dx45, tessel.UpdateReplyRecorder, tessel.UpdateLoopFigures,
                  tessel.FirmwareImage, tessel.Uploader, tessel.ReplyRow]
MIRROR_CLASSES = [tessel.compat.Tessel, tessel.compat.Dx45, tessel.compat.UpdateReplyRecorder,
                  tessel.compat.UpdateLoopFigures, tessel.compat.Uploader]
FUNCTIONS = ["read_image", "timestamp_ms", "library_output_to_stderr", "adapters",
             "flush_library_lines", "library_output_to_stdout"]
PYTHON_GUIDE = Path(__file__).resolve().parents[2] / "docs" / "python.md"

# The lines pybind11 writes itself: signatures and the overload header.
GENERATED = re.compile(r"^(\d+\. )?\w+\(.*\)( -> .*)?$|^Overloaded function\.$")
PEP8_NAME = re.compile(r"^[a-z][a-z0-9_]*$|^[A-Z][A-Z0-9_]*$")


def own_text(doc: str | None) -> str:
    """A docstring without the lines pybind11 generates."""
    return "\n".join(line for line in (doc or "").splitlines() if not GENERATED.match(line.strip())).strip()


def public_members(cls: type) -> list[tuple[str, object]]:
    return [(name, member) for name, member in vars(cls).items()
            if (not name.startswith("_") or name == "__init__") and not name.startswith("_pybind11")]


@pytest.mark.parametrize("cls", PUBLIC_CLASSES + MIRROR_CLASSES,
                         ids=lambda cls: f"{cls.__module__}.{cls.__name__}")
def test_every_public_member_has_a_docstring(cls: type) -> None:
    undocumented = [name for name, member in public_members(cls) if not own_text(member.__doc__)]
    assert not undocumented, f"{cls.__name__}: {undocumented}"
    assert own_text(cls.__doc__)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_module_functions_have_docstrings(name: str) -> None:
    assert own_text(getattr(tessel, name).__doc__)


@pytest.mark.parametrize("method, name", [(tessel.Tessel.set_drive_mode, "set_drive_mode"),
                                          (tessel.compat.Tessel.controlDx45Mode, "controlDx45Mode")])
def test_overloads_each_carry_the_docstring(method: object, name: str) -> None:
    doc = method.__doc__ or ""
    assert doc.count(f"{name}(self: tessel._tessel.Tessel") == 2
    row = next(row for row in tessel.compat.NAMES if name in (row.pep8_name, row.cpp_name))
    words = row.doc.split(".")[0] if name == row.pep8_name else f"C++ library's name of tessel.Tessel.{row.pep8_name}"
    assert doc.count(words) == 2, doc


@pytest.mark.parametrize("method, parameter", [
    (tessel.Tessel.__init__, "baudrate"),
    (tessel.Tessel.set_bus_rate, "rate"),
    (tessel.Tessel.set_drive_can, "new_rate"),
    (tessel.compat.Tessel.configTesselBaudrate, "baudrate"),
    (tessel.compat.Tessel.configDx45Can, "newBaudrate"),
])
def test_a_data_rate_is_typed_with_its_accepted_values(method: object, parameter: str) -> None:
    signature = (method.__doc__ or "").splitlines()[0]
    assert f"{parameter}: DataRate | Literal['1M', '2M', '5M', '8M']" in signature, signature
    assert "object" not in signature, signature


def owner_of(name: tessel.compat.Name) -> object:
    return tessel if name.owner == "tessel" else getattr(tessel, name.owner)


@pytest.mark.parametrize("owner", PUBLIC_CLASSES + [tessel], ids=lambda owner: owner.__name__)
def test_dir_shows_the_pep8_voice_alone(owner: object) -> None:
    names = [name for name in dir(owner) if not name.startswith("_")]
    cpp_names = {row.cpp_name for row in tessel.compat.NAMES if owner_of(row) is owner}
    assert not cpp_names & set(names)
    if owner is not tessel:  # the module keeps its classes' CamelCase names
        assert [name for name in names if not PEP8_NAME.match(name)] == []
    assert {row.pep8_name for row in tessel.compat.NAMES if owner_of(row) is owner} <= set(names)


def test_each_mirror_class_holds_the_table_s_cpp_names_and_nothing_else() -> None:
    for mirror in MIRROR_CLASSES:
        held = {name for name, _member in public_members(mirror)}
        assert held == {row.cpp_name for row in tessel.compat.NAMES if row.owner == mirror.__name__}
    module_names = {row.cpp_name for row in tessel.compat.NAMES if row.owner == "tessel"}
    assert module_names <= set(vars(tessel.compat))


@pytest.mark.parametrize("row", tessel.compat.NAMES, ids=lambda row: f"{row.owner}.{row.cpp_name}")
def test_each_row_resolves_and_is_the_public_name_s_docstring(row: tessel.compat.Name) -> None:
    owner = owner_of(row)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # tested once per name in test_bindings
        assert getattr(owner, row.cpp_name) is not None
    public = vars(owner)[row.pep8_name] if isinstance(owner, type) else getattr(owner, row.pep8_name)
    assert row.doc and row.doc in (public.__doc__ or ""), public.__doc__
    assert row.try_form == "" or re.match(r"^(try|find)[A-Z]\w+$", row.try_form), row.try_form


def test_the_guide_shows_the_rename_table() -> None:
    """docs/python.md's table of the C++ names is the module's own table, row for row."""
    guide = PYTHON_GUIDE.read_text()
    section = guide.split("### The C++-named mirror", 1)[1].split("\n#", 1)[0]
    rows = re.findall(r"^\| `([\w.]+)` \| `(\w+)` \| `?(\w*)`? \|$", section, re.MULTILINE)
    expected = [(f"{row.owner}.{row.cpp_name}" if row.owner != "tessel" else f"tessel.{row.cpp_name}",
                 row.pep8_name, row.try_form) for row in tessel.compat.NAMES]
    assert rows == expected
