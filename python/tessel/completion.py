"""Writes the bash completion script of `tessel` from its command-line parser,
so the two cannot drift: the build runs `python3 -m tessel.completion FILE`
and installs FILE as share/bash-completion/completions/tessel.

It completes the subcommands, each subcommand's options, the values of the
options that have a fixed set (data rates, control modes, formats), adapter
nodes for --device, image files (.bin, .hex, .elf) for --image and files for
the other options and arguments that name one.
"""

from __future__ import annotations

import argparse
import re
import sys
from typing import Iterable

FUNCTION = "_tessel"
IMAGE_SUFFIXES = ("bin", "hex", "elf")
# Options whose value names an adapter node.
DEVICE_OPTIONS = ("--device",)


def _subparsers(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def _options(parser: argparse.ArgumentParser) -> list[str]:
    return [option for action in parser._actions for option in action.option_strings
            if action.help != argparse.SUPPRESS]


def _value_words(action: argparse.Action) -> list[str]:
    """The fixed values an option takes, when it has a fixed set."""
    if action.choices is not None:
        return [str(choice) for choice in action.choices]
    # A converter with its own table (the control modes).
    words = getattr(action.type, "completion_words", None)
    return list(words) if words else []


def _names_a_file(action: argparse.Action) -> bool:
    """FILE, FILE.csv, PROFILE.toml: a metavar that names a file."""
    return bool(re.search(r"FILE|\.[a-z]+$", str(action.metavar or "")))


def _value_cases(parser: argparse.ArgumentParser) -> dict[str, str]:
    """For each option that takes a value: how that value is completed."""
    cases = {}
    for action in parser._actions:
        if not action.option_strings or action.nargs == 0 or action.help == argparse.SUPPRESS:
            continue
        for option in action.option_strings:
            if option == "--image":
                cases[option] = "_tessel_images"
            elif option in DEVICE_OPTIONS:
                cases[option] = "_tessel_devices"
            elif _value_words(action):
                cases[option] = f"_tessel_words {' '.join(_value_words(action))}"
            elif _names_a_file(action):
                cases[option] = "_tessel_files"
            else:
                cases[option] = "COMPREPLY=()"  # a number or an id: nothing to offer
    return cases


def _takes_files(parser: argparse.ArgumentParser) -> bool:
    """Whether a positional argument of the subcommand names a file."""
    return any(not action.option_strings and _names_a_file(action) for action in parser._actions)


def _case_lines(cases: dict[str, str], indent: str) -> Iterable[str]:
    for option, completion in sorted(cases.items()):
        yield f"{indent}{option}) {completion}; return 0 ;;"


def bash_script(parser: argparse.ArgumentParser) -> str:
    commands = _subparsers(parser)
    top_options = [option for option in _options(parser)]
    value_cases = _value_cases(parser)
    for sub in commands.values():
        value_cases.update(_value_cases(sub))
    lines = [
        "# bash completion for tessel; generated from its command-line parser by",
        "# `python3 -m tessel.completion`: do not edit.",
        "",
        "_tessel_words() {",
        '    local IFS=$\'\\n\'',
        '    COMPREPLY=($(compgen -W "$*" -- "$cur"))',
        "}",
        "",
        "_tessel_files() {",
        "    compopt -o filenames 2>/dev/null",
        '    local IFS=$\'\\n\'',
        '    COMPREPLY=($(compgen -f -- "$cur"))',
        "}",
        "",
        "# Folders, and the files whose extension an image file has.",
        "_tessel_images() {",
        "    compopt -o filenames 2>/dev/null",
        "    local candidate",
        "    COMPREPLY=()",
        '    while IFS= read -r candidate; do',
        '        if [ -d "$candidate" ]; then',
        '            COMPREPLY+=("$candidate")',
        "        else",
        '            case "${candidate,,}" in',
        f"                {'|'.join('*.' + suffix for suffix in IMAGE_SUFFIXES)}) "
        'COMPREPLY+=("$candidate") ;;',
        "            esac",
        "        fi",
        '    done < <(compgen -f -- "$cur")',
        "}",
        "",
        "_tessel_devices() {",
        "    local nodes",
        "    nodes=$(compgen -G '/dev/ttyACM*'; compgen -G '/dev/serial/by-id/*')",
        '    COMPREPLY=($(compgen -W "$nodes" -- "$cur"))',
        "}",
        "",
        f"{FUNCTION}() {{",
        '    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}',
        '    local command="" i',
        "    for ((i = 1; i < COMP_CWORD; i++)); do",
        '        case "${COMP_WORDS[i]}" in',
        f"            {'|'.join(commands)}) command=${{COMP_WORDS[i]}}; break ;;",
        "        esac",
        "    done",
        '    case "$prev" in',
        *_case_lines(value_cases, "        "),
        "    esac",
        '    case "$command" in',
        f'        "") _tessel_words {" ".join(top_options)} {" ".join(commands)} ;;',
    ]
    for name, sub in commands.items():
        options = " ".join(_options(sub))
        if _takes_files(sub):
            lines.append(f'        {name}) if [[ "$cur" == -* ]]; then _tessel_words {options}; '
                         "else _tessel_files; fi ;;")
        else:
            lines.append(f"        {name}) _tessel_words {options} ;;")
    lines += [
        "    esac",
        "    return 0",
        "}",
        "",
        f"complete -F {FUNCTION} tessel",
        "",
    ]
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    from tessel import cli  # the parser, with the tool's own converters

    script = bash_script(cli.build_parser())
    if len(argv) > 1:
        with open(argv[1], "w", encoding="utf-8") as out:
            out.write(script)
    else:
        sys.stdout.write(script)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
