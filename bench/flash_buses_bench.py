#!/usr/bin/python3
"""`tessel flash --all` over two virtual adapters of three drives each, one
thread per adapter, beside the same over one adapter of three drives, in one
run. Each configuration runs three times under its own tessel-sim (needs
root); every figure is the median of its three, timed inside the virtual
adapter's namespace around the tool alone. Prints markdown table rows:
measurement | figure | value | reference.

    bench/flash_buses_bench.py BUILD_DIR
"""

from __future__ import annotations

import statistics
import subprocess
import sys
from pathlib import Path

RUNS = 3
DRIVES = ("10", "11", "12")
# Runs the tool, then prints its wall time: the namespace's setup is not counted.
TIMED = ("import subprocess, sys, time; began = time.monotonic(); "
         "done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, "
         "stderr=subprocess.DEVNULL); print(time.monotonic() - began, done.returncode)")


def bus_options(adapters: int) -> list[str]:
    options: list[str] = []
    for number in range(adapters):
        if number:
            options += ["--adapter", str(number)]
        options += [word for drive in DRIVES for word in ("--drive", drive)]
    return options


def flash_seconds(build: Path, adapters: int) -> float:
    devices = [word for number in range(adapters) for word in ("--device", f"/dev/ttyACM{number}")]
    tool = ["env", f"PYTHONPATH={build / 'python'}", "/usr/bin/python3", "-m", "tessel", "flash",
            "--all", *devices, "--image", str(build / "firmware" / "files" / "dx45_first.hex")]
    done = subprocess.run([str(build / "sim" / "tessel-sim"), "run", *bus_options(adapters), "--",
                           "/usr/bin/python3", "-c", TIMED, *tool],
                          capture_output=True, text=True, check=True)
    seconds, status = done.stdout.split()
    if status != "0":
        raise SystemExit(f"tessel flash over {adapters} adapter(s) ended with status {status}")
    return float(seconds)


def main() -> None:
    build = Path(sys.argv[1]).resolve()
    one: list[float] = []
    two: list[float] = []
    for _ in range(RUNS):  # alternated, so that a busy spell weighs on both alike
        one.append(flash_seconds(build, 1))
        two.append(flash_seconds(build, 2))
    one_s, two_s = statistics.median(one), statistics.median(two)
    print(f"| tessel flash --all, 2 buses x 3 drives, a thread per adapter | wall time | "
          f"{two_s:.2f} s ({two_s / one_s:.2f}x) | 1 bus x 3 drives: {one_s:.2f} s |")


if __name__ == "__main__":
    main()
