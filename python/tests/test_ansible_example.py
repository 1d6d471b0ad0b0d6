"""examples/ansible/flash.yml: two robots flashed at once through a local
connection, one on two virtual adapters and one on a third, judged by what
the virtual drives hold and by the reports collected."""

from __future__ import annotations

import json
import shutil
import sys
from pathlib import Path

import pytest

from conftest import REPOSITORY, Sim, find_built

PLAYBOOK = REPOSITORY / "examples" / "ansible" / "flash.yml"
IMAGES = find_built("TESSEL_IMAGES", "build*/firmware/files", "stand-in image files")
PAGE = 2048

pytestmark = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                reason="ansible-playbook is not installed "
                                       "(scripts/install-deps.sh --all installs ansible)")


def inventory(robots: dict[str, list[str]]) -> str:
    lines = ["[robots]"]
    for name, devices in robots.items():
        lines.append(f"{name} ansible_connection=local ansible_python_interpreter={sys.executable}"
                     f" tessel_devices={','.join(devices)}")
    return "\n".join(lines) + "\n"


def failed_tasks(output: str) -> dict[str, int]:
    """Each robot's count of failed tasks, from the play's recap."""
    recap = output.partition("PLAY RECAP")[2].splitlines()[1:]
    return {line.split()[0]: int(line.partition("failed=")[2].split()[0])
            for line in recap if "failed=" in line}


def test_each_robot_is_flashed_and_its_report_collected(sim: Sim, tmp_path: Path) -> None:
    (tmp_path / "inventory.ini").write_text(
        inventory({"robot-a": ["/dev/ttyACM0", "/dev/ttyACM1"], "robot-b": ["/dev/ttyACM2"]}))
    flashes = {bus: tmp_path / f"bus-{bus}" for bus in range(3)}
    for folder in flashes.values():
        folder.mkdir()
    reports = tmp_path / "reports"
    image = IMAGES / "dx45_first.hex"
    # Ansible keeps its own files in the test's folder, not in the home folder,
    # and the robots their copy of the image.
    robot_tmp = tmp_path / "robot-tmp"
    robot_tmp.mkdir()
    env = {"HOME": str(tmp_path), "ANSIBLE_LOCAL_TEMP": str(tmp_path / "ansible-local"),
           "ANSIBLE_REMOTE_TEMP": str(tmp_path / "ansible-remote"), "ANSIBLE_NOCOLOR": "1",
           "TMPDIR": str(robot_tmp)}
    run = sim.run(
        ["--drive", "10", "--drive", "11", "--flash-dir", str(flashes[0]),
         "--adapter", "1", "--drive", "10", "--flash-dir", str(flashes[1]),
         "--adapter", "2", "--drive", "10", "--drive", "12:silent=init",
         "--flash-dir", str(flashes[2])],
        ["env", *(f"{name}={value}" for name, value in env.items()),
         "ansible-playbook", "-i", str(tmp_path / "inventory.ini"), str(PLAYBOOK),
         "-e", f"image={image}", "-e", f"tessel_command='{sys.executable} -m tessel'",
         "-e", f"reports={reports}"])
    # robot-b's drive 12 never entered its bootloader: that robot failed, the other did not.
    assert run.returncode == 2, run.stdout + run.stderr
    assert failed_tasks(run.stdout) == {"robot-a": 0, "robot-b": 1}, run.stdout
    assert "not every drive took the image (tessel flash exit 1)" in run.stdout, run.stdout
    results = {robot: sorted((drive.get("adapter"), drive["id"], drive["result"])
                             for drive in json.loads((reports / f"{robot}.json").read_text())
                             ["drives"])
               for robot in ("robot-a", "robot-b")}
    # robot-a's two buses in one report, each drive naming its adapter.
    assert results == {"robot-a": [("/dev/ttyACM0", 10, "updated"), ("/dev/ttyACM0", 11, "updated"),
                                   ("/dev/ttyACM1", 10, "updated")],
                       "robot-b": [(None, 10, "updated"), (None, 12, "failed")]}
    padded = (IMAGES / "dx45_first.bin").read_bytes()
    padded += bytes(-len(padded) % PAGE)
    held = {bus: {path.name: path.read_bytes() == padded for path in folder.iterdir()}
            for bus, folder in flashes.items()}
    assert held == {0: {"drive-10.bin": True, "drive-11.bin": True}, 1: {"drive-10.bin": True},
                    2: {"drive-10.bin": True, "drive-12.bin": False}}
    assert list(robot_tmp.iterdir()) == [], "the robots' copies of the image are removed"
