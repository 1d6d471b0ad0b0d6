"""The examples of the README and of docs/ that run against the virtual adapter,
taken from the markdown as it stands, so a changed example is tested as
written: each block runs in bash, from a folder whose `build` is the build the
suite runs in (the build that command 1 makes, with the tests as well), and
must end with status 0.

Two things are changed, and only these: the repository's own scripts
(`scripts/install-deps.sh`, `scripts/build.sh`, `scripts/test.sh`), which made
that build, are not run again, and the folder /tmp becomes the test's own, so
that the examples' files do not land in the machine's /tmp. A synopsis (a
block with "[ARGS...]") is no example and is left out.
"""

from __future__ import annotations

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

import pytest

from conftest import REPOSITORY, find_tessel_sim

DOCUMENTS = [REPOSITORY / "README.md", *sorted((REPOSITORY / "docs").glob("*.md"))]
VIRTUAL_ADAPTER = "tessel-sim run"
SYNOPSIS = "[ARGS...]"
# A step of the repository's scripts at the start of a line, up to its `&&`.
SCRIPT_STEP = re.compile(r"^scripts/[^&]*&& ")
EXAMPLE_LIMIT_S = 300


@dataclass
class Example:
    where: str  # file:line of the block's opening fence
    script: str  # what bash runs


def fenced_blocks(path: Path) -> Iterator[tuple[int, str, list[str]]]:
    """(line number of the opening fence, info string, the lines inside)."""
    lines = path.read_text(encoding="utf-8").splitlines()
    start = None
    for number, line in enumerate(lines, start=1):
        stripped = line.strip()
        if not stripped.startswith("```"):
            continue
        if start is None:
            start, info = number, stripped[3:].strip()
        else:
            yield start, info, lines[start:number - 1]
            start = None


def shell_script(lines: list[str]) -> str:
    """A sh or bash block as it runs here: without the scripts' build steps."""
    kept = []
    for line in lines:
        while SCRIPT_STEP.match(line):
            line = SCRIPT_STEP.sub("", line, count=1)
        if not line.startswith("scripts/"):
            kept.append(line)
    return "\n".join(kept)


def console_script(lines: list[str]) -> str:
    """The commands of a console block (after "$ ", with their continuation
    lines), without the output shown beneath them."""
    commands: list[str] = []
    continued = False
    for line in lines:
        if continued:
            commands[-1] += "\n" + line
        elif line.startswith("$ "):
            commands.append(line[2:])
        else:
            continue
        continued = line.endswith("\\")
    return "\n".join(commands)


def documented_examples() -> list[Example]:
    examples = []
    for path in DOCUMENTS:
        for number, info, lines in fenced_blocks(path):
            text = "\n".join(lines)
            if VIRTUAL_ADAPTER not in text or SYNOPSIS in text:
                continue
            if info in ("sh", "bash"):
                script = shell_script(lines)
            elif info == "console":
                script = console_script(lines)
            else:
                continue
            examples.append(Example(f"{path.relative_to(REPOSITORY)}:{number}", script))
    return examples


EXAMPLES = documented_examples()


def test_the_examples_are_found() -> None:
    # The README's first command and its tool examples, and the docs' sessions.
    places = {example.where.partition(":")[0] for example in EXAMPLES}
    assert {"README.md", "docs/python.md", "docs/virtual-adapter.md",
            "docs/flashing-files.md", "docs/adapters.md"} <= places, places
    first = next(example for example in EXAMPLES if example.where.startswith("README.md"))
    # Command 1 runs from its virtual adapter on; the scripts' steps before it are gone.
    lines = first.script.splitlines()
    assert any(line.startswith("build/sim/tessel-sim run --drive 10") for line in lines), lines
    assert not any(line.startswith("scripts/") for line in lines), lines


def example_folder(tmp_path: Path) -> Path:
    """A folder to run the examples from: `build` is the suite's build."""
    build = find_tessel_sim().resolve().parents[1]
    folder = tmp_path / "checkout"
    folder.mkdir()
    (folder / "build").symlink_to(build)
    return folder


def example_environment() -> dict[str, str]:
    """The suite's environment without what the build hands its tests: an
    example must name the module's folder itself (PYTHONPATH=build/python)."""
    environment = dict(os.environ)
    for variable in ("PYTHONPATH", "TESSEL_DEVICE", "TESSEL_SIM", "TESSEL_IMAGES"):
        environment.pop(variable, None)
    return environment


def in_own_folder(script: str, tmp_path: Path) -> str:
    """The script with the folder /tmp (alone or in a path) made the test's own."""
    return re.sub(r"/tmp(?=/|\s|$)", str(tmp_path), script)


def run_bash(script: str, folder: Path, tmp_path: Path) -> subprocess.CompletedProcess:
    script = in_own_folder(script, tmp_path)
    return subprocess.run(["/bin/bash", "-x", "-e", "-o", "pipefail", "-c", script],
                          cwd=folder, env=example_environment(), capture_output=True, text=True,
                          timeout=EXAMPLE_LIMIT_S)


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda example: example.where)
def test_documented_example_runs(example: Example, tmp_path: Path) -> None:
    done = run_bash(example.script, example_folder(tmp_path), tmp_path)
    # bash -x has shown each command on standard error, so the one that failed is the last.
    assert done.returncode == 0, f"{example.where}:\n{example.script}\n--- stderr:\n{done.stderr}"


def flasher_loop() -> str:
    """The loop of flashers, one per adapter, that docs/adapters.md keeps."""
    for _number, info, lines in fenced_blocks(REPOSITORY / "docs" / "adapters.md"):
        if info == "bash" and any("usb-ORV_Tessel_" in line for line in lines):
            return "\n".join(lines)
    raise AssertionError("docs/adapters.md has no loop over /dev/serial/by-id/usb-ORV_Tessel_*")


@pytest.mark.parametrize("second_bus, status, result", [
    ("--drive 20", 0, "Update successful for drives: [20]"),
    # A flipped byte in the first page: the drive's update fails.
    ("--drive 20:corrupt=0/0", 1, "Update failed for drives: [20]"),
])
def test_flasher_loop_reports_each_adapter_and_fails_when_one_does(
        tmp_path: Path, second_bus: str, status: int, result: str) -> None:
    sim = "build/sim/tessel-sim run --drive 10 --adapter 1 " + second_bus
    loop = in_own_folder(flasher_loop(), tmp_path)
    done = subprocess.run(["/bin/bash", "-c", f'{sim} -- /bin/bash -c "$LOOP"'],
                          cwd=example_folder(tmp_path),
                          env={**example_environment(), "LOOP": loop},
                          capture_output=True, text=True, timeout=EXAMPLE_LIMIT_S)
    assert done.returncode == status, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2, done.stdout
    first, second = lines
    assert first.startswith("usb-ORV_Tessel_TSL00000-if00: exit 0:") \
        and "Update successful for drives: [10]" in first, first
    assert second.startswith("usb-ORV_Tessel_TSL00001-if00: exit 0:") and result in second, second
