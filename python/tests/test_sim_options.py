"""tessel-sim's own options as a user types them: -v before `run`, the
folders results go to, what the drives hold after a run, and the faults that
strike one request of a kind (a lost answer, a signal while it is awaited)."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from conftest import drive_states, find_tessel_sim


def tessel_sim(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(find_tessel_sim()), *arguments], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("words", [["-v", "run"], ["run", "-v"], ["--verbose", "run"]])
def test_verbose_goes_before_or_after_run(tmp_path: Path, words: list[str]) -> None:
    marker = tmp_path / "ran"
    done = tessel_sim(*words, "--drive", "10", "--", "touch", str(marker))
    assert done.returncode == 0, done.stderr
    assert marker.exists()
    assert "usage:" not in done.stderr


@pytest.mark.parametrize("option, name", [
    ("--flash-dir", "nowhere"),
    ("--flash-dir", "a-file"),
    ("--record", "nowhere/wire.rec"),
    ("--drive-state", "nowhere/drives"),
    ("--hang-ups", "a-file/hang-ups"),
])
def test_a_result_with_nowhere_to_go_is_refused_before_the_command_runs(
        tmp_path: Path, option: str, name: str) -> None:
    (tmp_path / "a-file").write_text("")
    target = tmp_path / name
    marker = tmp_path / "ran"
    done = tessel_sim("run", "--drive", "10", option, str(target), "--", "touch", str(marker))
    assert done.returncode == 2, done.stderr
    assert not marker.exists(), "the command did not run"
    first = done.stderr.splitlines()[0]
    assert first.startswith(f"tessel-sim: {option} {target}: ")
    assert first.endswith(("No such file or directory", "Not a directory")), first


def test_a_result_that_cannot_be_written_after_the_run_fails_it(tmp_path: Path) -> None:
    folder = tmp_path / "flash"
    folder.mkdir()
    # The folder goes away during the run: the flash cannot be written.
    done = tessel_sim("run", "--drive", "10", "--flash-dir", str(folder), "--",
                      "rmdir", str(folder))
    assert done.returncode == 125, done.stderr
    assert done.stderr.splitlines() == [
        f"tessel-sim: cannot write the drives' flash into {folder}: No such file or directory"]


def test_the_drive_state_file_says_what_each_drive_holds(tmp_path: Path) -> None:
    states = tmp_path / "drives"
    tool = [sys.executable, "-m", "tessel"]
    script = (f"{' '.join(tool)} enable 10 && {' '.join(tool)} mode 11 torque && "
              f"{' '.join(tool)} set-can 11 --new-id 11 --new-baud 1M --watchdog 300")
    done = tessel_sim("run", "--drive", "10", "--drive", "11", "--drive-state", str(states),
                      "--", "sh", "-c", script)
    assert done.returncode == 0, done.stderr
    held = drive_states(states)
    assert sorted(held) == [10, 11]
    assert (held[10]["enabled"], held[10]["watchdog_ms"]) == ("1", "0")
    assert (held[11]["enabled"], held[11]["mode"], held[11]["watchdog_ms"]) == ("0", "3", "300")


def test_a_lost_answer_to_the_nth_command_of_a_kind_leaves_it_carried_out(
        tmp_path: Path) -> None:
    states = tmp_path / "drives"
    tool = f"{sys.executable} -m tessel"
    # Blink, then enable: the second drive command's answer is lost on its way back.
    done = tessel_sim("run", "--drive", "10", "--fault", "4@2:silent", "--drive-state",
                      str(states), "--", "sh", "-c",
                      f"{tool} blink 10; echo $?; {tool} enable 10; echo $?")
    assert (done.returncode, done.stdout.split()) == (0, ["0", "1"]), done.stderr
    assert drive_states(states)[10]["enabled"] == "1", "the drive took it all the same"


def test_a_signal_fault_reaches_the_command_while_it_waits_for_the_answer(
        tmp_path: Path) -> None:
    # A program that says which signal reached it; the answer comes 5 ms later.
    script = ("import signal, sys, tessel\n"
              "signal.signal(signal.SIGTERM, lambda *a: (print('TERM', flush=True), sys.exit(7)))\n"
              "tessel.Tessel('1M', False).blink_drive(10)\n"
              "print('answered', flush=True)\n")
    done = tessel_sim("run", "--drive", "10", "--fault", "4@1:signal=TERM/5", "--",
                      sys.executable, "-c", script)
    assert (done.returncode, done.stdout) == (7, "TERM\n"), done.stderr
