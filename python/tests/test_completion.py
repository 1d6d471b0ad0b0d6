"""The bash completion of `tessel` as the build wrote it: bash sources the
script and calls its function with COMP_WORDS set, as bash does on Tab."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import tessel
from tessel import arguments, cli

SCRIPT = Path(tessel.__file__).resolve().parents[1] / "tessel.bash"


def offered(words: list[str], cwd: Path) -> list[str]:
    """What the completion offers for the command line `words` (the last the
    word being completed)."""
    program = ('source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tessel; '
               'printf "%s\\n" "${COMPREPLY[@]}"')
    done = subprocess.run(["/bin/bash", "-c", program, str(SCRIPT), *words], cwd=cwd,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and not done.stderr, done.stderr
    return [line for line in done.stdout.splitlines() if line]


def parser_subcommands() -> dict:
    """The tool's subcommands and their parsers, from argparse itself."""
    subparsers = cli.build_parser()._subparsers
    assert subparsers is not None
    choices: dict = subparsers._group_actions[0].choices  # type: ignore[assignment]
    return choices


def test_the_build_wrote_the_script() -> None:
    assert SCRIPT.is_file(), f"{SCRIPT} is missing"


def test_offers_every_subcommand(tmp_path: Path) -> None:
    subcommands = parser_subcommands()
    assert set(subcommands) <= set(offered(["tessel", ""], tmp_path))
    assert offered(["tessel", "sc"], tmp_path) == ["scan"]
    assert offered(["tessel", "--baud", "2M", "mo"], tmp_path) == ["mode", "monitor"]


@pytest.mark.parametrize("name", ["scan", "flash", "record", "monitor", "set-can", "adapters"])
def test_offers_each_subcommands_own_options(tmp_path: Path, name: str) -> None:
    options = {option for action in parser_subcommands()[name]._actions
               for option in action.option_strings}
    assert set(offered(["tessel", name, "-"], tmp_path)) == options


@pytest.mark.parametrize("words, expected", [
    (["tessel", "scan", "--baud", ""], ["1M", "2M", "5M", "8M"]),
    (["tessel", "monitor", "10", "--mode", ""], list(arguments.MODES)),
    (["tessel", "record", "10", "--format", ""], ["csv", "ndjson"]),
])
def test_offers_the_values_of_an_option(tmp_path: Path, words: list[str],
                                        expected: list[str]) -> None:
    assert offered(words, tmp_path) == expected


def test_image_offers_folders_and_image_files_only(tmp_path: Path) -> None:
    for name in ("app.bin", "app.hex", "app.ELF", "notes.txt", "run.csv"):
        (tmp_path / name).write_text("")
    (tmp_path / "images").mkdir()
    assert sorted(offered(["tessel", "flash", "10", "--image", ""], tmp_path)) == \
        ["app.ELF", "app.bin", "app.hex", "images"]
    # A picture to write, a recording or a profile to read is any file.
    assert "notes.txt" in offered(["tessel", "plot", "run.csv", "--out", ""], tmp_path)
    assert "run.csv" in offered(["tessel", "plot", ""], tmp_path)
    assert "notes.txt" in offered(["tessel", "apply", ""], tmp_path)
