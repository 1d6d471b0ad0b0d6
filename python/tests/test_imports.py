"""The package's modules import one another in one direction: no module of
python/tessel reaches itself again through its imports, at the top or inside a
function."""

from __future__ import annotations

import ast
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1] / "tessel"


def module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported(tree: ast.Module, modules: set[str]) -> set[str]:
    """The package's modules that `tree` imports, with the packages they are in
    (importing tessel.commands.scan runs tessel and tessel.commands first)."""
    named: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            named.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            named.add(node.module)
            named.update(f"{node.module}.{alias.name}" for alias in node.names)
    found: set[str] = set()
    for name in named:
        parts = name.split(".")
        found.update(".".join(parts[:end]) for end in range(1, len(parts) + 1))
    return found & modules


def import_graph() -> dict[str, set[str]]:
    paths = sorted(PACKAGE.rglob("*.py"))
    modules = {module_name(path) for path in paths}
    graph = {}
    for path in paths:
        name = module_name(path)
        graph[name] = imported(ast.parse(path.read_text(), str(path)), modules) - {name}
    return graph


def circle(graph: dict[str, set[str]]) -> list[str]:
    """One circle of imports (its modules in order, the first again at the
    end), or [] when there is none."""
    done: set[str] = set()

    def visit(name: str, path: list[str]) -> list[str]:
        if name in path:
            return path[path.index(name):] + [name]
        if name in done:
            return []
        for target in sorted(graph[name]):
            found = visit(target, path + [name])
            if found:
                return found
        done.add(name)
        return []

    for name in sorted(graph):
        found = visit(name, [])
        if found:
            return found
    return []


def test_the_graph_covers_the_tool() -> None:
    graph = import_graph()
    # The assembler reaches each subcommand, and a subcommand its helpers.
    assert {"tessel.commands.monitor", "tessel.commands.apply"} <= graph["tessel.cli"]
    assert "tessel.profile" in graph["tessel.commands.apply"]
    assert "tessel" in graph["tessel.loop"]


def test_no_module_imports_itself_through_others() -> None:
    found = circle(import_graph())
    assert found == [], "import circle: " + " -> ".join(found)


def test_a_circle_is_found() -> None:
    assert circle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": set()}) == ["a", "b", "c", "a"]
    assert circle({"a": {"b"}, "b": set()}) == []
