"""`tessel scan --detail` against virtual buses with drives in their
application, in their bootloader and deaf to drive commands: what each drive
was asked (the adapter's record) and what the tool made of the answers."""

from __future__ import annotations

import pytest

from conftest import Sim, Wire

DIAGNOSTIC = 0x69
SIM_TEXT = "Dx45 virtual drive OK"


def diagnostics_asked(wire: Wire) -> list[int]:
    """The drive ids a diagnostic request went to, in order."""
    return [int.from_bytes(request[3:5], "little") for request in wire.requests_of_kind(4)
            if request[5] == DIAGNOSTIC]


def diagnostic_texts(wire: Wire) -> dict[int, str]:
    """Each drive's text as the virtual adapter carried it back."""
    texts = {}
    for index, request in enumerate(wire.requests):
        if request[:1] == b"\x04" and request[5] == DIAGNOSTIC:
            reply = wire.reply_to(index)
            if reply and reply[1] == 1:
                texts[int.from_bytes(request[3:5], "little")] = \
                    reply[2:].split(b"\x00")[0].decode()
    return texts


def rates_set(wire: Wire) -> list[int]:
    return [request[1] for request in wire.requests_of_kind(2)]


def recovery(drive_id: int) -> str:
    return f"recover it with `tessel flash {drive_id} --wait --image FILE`"


@pytest.mark.parametrize("drives, status, lines", [
    (["--drive", "10", "--drive", "11"], 0,
     [f"10 application: {SIM_TEXT}", f"11 application: {SIM_TEXT}"]),
    # Left in its bootloader, and an application that answers no command.
    (["--drive", "10", "--drive", "11:bootloader", "--drive", "12:cmd-fail=0x69/silent"], 1,
     [f"10 application: {SIM_TEXT}",
      f"11 no answer to drive commands (in its bootloader?); {recovery(11)}",
      f"12 no answer to drive commands (in its bootloader?); {recovery(12)}"]),
])
def test_detail_at_1m_asks_every_drive_heard(sim: Sim, drives: list[str], status: int,
                                             lines: list[str]) -> None:
    run = sim.tool(["scan", "--detail"], sim_options=drives)
    assert run.returncode == status, run.stderr
    assert run.stdout.splitlines() == lines
    heard = [int(line.split()[0]) for line in lines]
    assert diagnostics_asked(run.wire) == heard
    # The text shown is the text the drive said; the others said nothing.
    answered = {drive for drive, line in zip(heard, lines) if "application" in line}
    assert diagnostic_texts(run.wire) == {drive: SIM_TEXT for drive in answered}
    # The bus runs at the bootloader's rate already: no second scan.
    assert len(run.wire.requests_of_kind(1)) == 1 and rates_set(run.wire) == [1]
    if status:
        silent = ", ".join(str(drive) for drive, line in zip(heard, lines)
                           if "application" not in line)
        assert f"do not answer drive commands at 1M: {silent}" in run.stderr


@pytest.mark.parametrize("slow_drive, line", [
    ("11:bootloader", "11 bootloader: answers a scan at 1M only; recover it with "
                      "`tessel flash 11 --wait --image FILE --device /dev/ttyACM0`"),
    # An application at 1M answers there, but not on this bus.
    ("11", f"11 application at 1M, not at the bus's 2M: {SIM_TEXT}"),
])
def test_detail_on_a_faster_bus_looks_at_1m_too(sim: Sim, slow_drive: str, line: str) -> None:
    run = sim.tool(["scan", "--detail", "--baud", "2M", "--device", "/dev/ttyACM0"],
                   sim_options=["--drive", "10:rate=2", "--drive", slow_drive])
    assert run.returncode == 1, run.stderr
    assert run.stdout.splitlines() == [f"10 application: {SIM_TEXT}", line]
    # Scanned at the bus's rate, then at 1M, and left at the bus's rate.
    assert rates_set(run.wire) == [2, 1, 2]
    assert len(run.wire.requests_of_kind(1)) == 2
    assert diagnostics_asked(run.wire) == [10, 11]
    assert "1 of 2 drives do not answer drive commands at 2M: 11" in run.stderr


def test_detail_of_an_empty_bus_fails(sim: Sim) -> None:
    run = sim.tool(["scan", "--detail", "--baud", "5M"], sim_options=[])
    assert (run.returncode, run.stdout) == (1, "")
    assert "no drive answered the scan" in run.stderr
    assert rates_set(run.wire) == [5, 1, 5]
