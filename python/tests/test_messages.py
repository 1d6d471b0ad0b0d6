"""What the tools say when something is missing or wrong: one line that names
the cause and the way out, rather than a traceback or a page of usage."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

from conftest import Sim, find_tessel_sim


def test_plot_without_matplotlib_names_the_package_and_exits_2(tmp_path: Path) -> None:
    recording = tmp_path / "run.csv"
    recording.write_text("time_s,drive_id,position,velocity,torque,status_word\n"
                         "0.0005,10,0,0,0,0x0101\n")
    # -S: without the site folders, where Debian's matplotlib lives; the tool is
    # found through PYTHONPATH, as in the build tree.
    done = subprocess.run([sys.executable, "-S", "-m", "tessel", "plot", str(recording),
                           "--out", str(tmp_path / "run.png")],
                          capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.splitlines() == [
        "tessel: plotting needs matplotlib, which is not installed: "
        "apt-get install python3-matplotlib"]
    assert not (tmp_path / "run.png").exists()


def test_plot_help_names_only_its_own_exit_statuses(tmp_path: Path) -> None:
    done = subprocess.run([sys.executable, "-m", "tessel", "plot", "--help"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert done.returncode == 0
    statuses = next(line for line in done.stdout.splitlines() if line.startswith("exit status"))
    assert "0 done" in statuses and "2 wrong usage" in statuses
    assert "adapter" not in statuses and "1 " not in statuses, statuses


def test_verbose_says_why_the_adapter_could_not_be_opened(sim: Sim) -> None:
    quiet = sim.tool(["scan"], sim_options=["--node", "0=unopenable"])
    verbose = sim.tool(["-v", "scan"], sim_options=["--node", "0=unopenable"])
    for run in (quiet, verbose):
        assert (run.returncode, run.stdout) == (3, "")
        assert "tessel: no adapter: [USB] Device not found!" in run.stderr
    # As the flasher says it: the node found and the error of opening it.
    reason = "[USB] cannot open /dev/ttyACM0: "
    assert reason not in quiet.stderr
    assert reason in verbose.stderr, verbose.stderr


def test_sim_usage_error_is_one_line_and_a_hint(tmp_path: Path) -> None:
    done = subprocess.run([str(find_tessel_sim()), "run", "--drive", "10:nonsense", "--", "true"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert (done.returncode, done.stdout) == (2, "")
    error, hint = done.stderr.splitlines()
    assert error.startswith("tessel-sim: ") and "nonsense" in error, error
    assert hint == ("tessel-sim: `tessel-sim --help` lists the options, node kinds, drive "
                    "options and faults")
