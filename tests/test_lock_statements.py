"""Every Python lock of the package is taken by a `with` written on one line.

A `with` whose header and body share one physical line compiles to no line event between
taking the lock and the block that lets it go, so a KeyboardInterrupt raised by a signal
handler cannot land there and leave the lock taken. A formatter that splits such a line
would break this silently (only the slow test that interrupts every line would notice);
this test reads the sources and fails at once."""

from __future__ import annotations

import ast
import pathlib
import textwrap

import pytest

import nuvaro_engine

PACKAGE = pathlib.Path(nuvaro_engine.__file__).resolve().parent
LOCK_FACTORIES = {"Lock", "RLock"}


def lock_names(tree: ast.AST) -> set[str]:
    """Names and attribute names bound to a new `threading.Lock()` or `threading.RLock()`."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Assign, ast.AnnAssign)) and isinstance(node.value, ast.Call):
            made = node.value.func
            factory = made.attr if isinstance(made, ast.Attribute) else getattr(made, "id", None)
            if factory in LOCK_FACTORIES:
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                names.update(terminal_name(target) for target in targets)
    names.discard(None)
    return names


def terminal_name(expression: ast.AST) -> str | None:
    if isinstance(expression, ast.Name):
        return expression.id
    if isinstance(expression, ast.Attribute):
        return expression.attr
    return None


def lock_statements(tree: ast.AST, locks: set[str]) -> list[ast.With]:
    """Every `with` that enters one of `locks` itself (not a call on it, as `lock.shared()`)."""
    return [node for node in ast.walk(tree) if isinstance(node, (ast.With, ast.AsyncWith))
            and any(terminal_name(item.context_expr) in locks for item in node.items)]


def split_lock_statements(source: str, locks: set[str]) -> list[int]:
    """Lines of the `with` statements on `locks` whose header and body do not share one line."""
    tree = ast.parse(source)
    return [node.lineno for node in lock_statements(tree, locks) if node.end_lineno != node.lineno]


def package_sources() -> dict[str, str]:
    return {str(path.relative_to(PACKAGE)): path.read_text(encoding="utf-8") for path in sorted(PACKAGE.rglob("*.py"))}


def test_every_lock_of_the_package_is_taken_on_one_line():
    sources = package_sources()
    # Locks are made in one module and entered in another (the store's guard holds the
    # store's lock), so their names are gathered from the whole package first.
    locks = set().union(*(lock_names(ast.parse(source)) for source in sources.values()))
    split = {name: lines for name, source in sources.items() if (lines := split_lock_statements(source, locks))}
    assert split == {}, "split `with` on a lock (keep header and body on one line, # noqa: E701)"
    entering = {name for name, source in sources.items() if lock_statements(ast.parse(source), locks)}
    # The check reads what it should: the store, its transaction guard and the gated index
    # (its registry of served indexes and its prepared-set cache) all take locks.
    assert {"_candidate_store.py", "_store_transaction.py", "_gated_index.py"} <= entering


ONE_LINE = textwrap.dedent("""
    import threading
    _REGISTRY_LOCK = threading.RLock()

    class Cache:
        def __init__(self):
            self._lock = threading.Lock()

        def get(self, key):
            with self._lock: return self._find(key)  # noqa: E701

    def forget(key):
        with _REGISTRY_LOCK: _drop(key)  # noqa: E701
    """)


@pytest.mark.parametrize("source, lines", [
    (ONE_LINE, []),
    # What a formatter makes of each one-line form.
    (ONE_LINE.replace("with self._lock: return", "with self._lock:\n            return"), [10]),
    (ONE_LINE.replace("with _REGISTRY_LOCK: _drop", "with _REGISTRY_LOCK:\n        _drop"), [13]),
    # A body continued onto the next line by a backslash or an open bracket is split too.
    (ONE_LINE.replace("_drop(key)", "_drop(\n            key)"), [13]),
    (ONE_LINE.replace("with _REGISTRY_LOCK: ", "with _REGISTRY_LOCK: \\\n        "), [13]),
    # Several items, or the lock reached through another object, are still the lock.
    (ONE_LINE.replace("with self._lock:", "with other, cache._lock:\n           "), [10]),
    # A call on an object named like a lock is not the lock itself (the gated index's
    # native lock hands out entries whose blocks may be long).
    (ONE_LINE + "\nwith self._lock.shared():\n    pass\n", []),
])
def test_the_check_finds_a_split_lock_statement(source, lines):
    locks = lock_names(ast.parse(source))
    assert locks == {"_REGISTRY_LOCK", "_lock"}
    assert split_lock_statements(source, locks) == lines
