"""help() on the module tells the truth: every public method and property has a
docstring of its own, and a data rate is typed with its accepted values."""

import re

import pytest

import tessel

CLASSES = [tessel.Tessel, tessel.Dx45, tessel.UpdateReplyRecorder, tessel.UpdateLoopFigures,
           tessel.FirmwareImage, tessel.Uploader]
FUNCTIONS = ["read_image", "getTimestamp", "timestamp_ms", "library_output_to_stderr", "adapters",
             "flush_library_lines", "library_output_to_stdout"]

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
    signature = (method.__doc__ or "").splitlines()[0]
    assert f"{parameter}: TesselBaudrate_E | Literal['1M', '2M', '5M', '8M']" in signature, signature
    assert "object" not in signature, signature


# Mirror names whose PEP 8 form is not the same words in snake_case.
PEP8_FORM = {
    tessel.Tessel: {
        "reset": "reset_adapter", "configTesselBaudrate": "set_bus_rate", "getVersion": "version",
        "setVebose": "set_verbose", "scanBus": "scan", "addDx45": "add_drive",
        "getDx45FromList": "drive", "dx45s": "drives", "sengGenericFDCanFrame": "pass_through",
        "configDx45Blink": "blink_drive", "controlDx45Enable": "enable_drive",
        "controlDx45Mode": "set_drive_mode", "controlDx45SetEncoderZero": "zero_drive_encoder",
        "configDx45SetCurrentLimit": "set_current_limit", "configDx45Can": "set_drive_can",
        "configDx45Save": "save_drive_configuration", "setupDx45Diagnostic": "diagnostic_text",
        "setupDx45Calibration": "start_calibration", "begin": "begin_update", "end": "end_update",
        "msgsSent": "frames_sent", "msgsReceived": "replies_received",
    },
    tessel.Dx45: {"canId": "id"},
}


def snake_case(name: str) -> str:
    return re.sub(r"(?<!^)([A-Z])", r"_\1", name).lower()


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_every_mirror_name_has_a_pep8_form(cls: type) -> None:
    renamed = PEP8_FORM.get(cls, {})
    names = vars(cls)
    missing = []
    for name, _member in public_members(cls):
        if name not in renamed and name == name.lower():
            continue  # a PEP 8 name itself
        form = renamed.get(name) or snake_case(name.removeprefix("get") if cls is tessel.Dx45
                                               and name.startswith("get") else name)
        if form not in names:
            missing.append(f"{name} -> {form}")
    assert not missing, f"{cls.__name__}: {missing}"


MODULE_PEP8_FORM = {"getTimestamp": "timestamp_ms", "TesselBaudrate_E": "DataRate",
                    "Dx45Mode_E": "DriveMode", "TesselMode_E": "AdapterMode"}


def test_every_mirror_name_of_the_module_has_a_pep8_form() -> None:
    mirrors = [name for name in tessel.__all__ if re.match(r"^[a-z]+[A-Z]|.*_E$", name)]
    assert sorted(mirrors) == sorted(MODULE_PEP8_FORM)
    missing = [form for form in MODULE_PEP8_FORM.values() if form not in tessel.__all__]
    assert not missing
