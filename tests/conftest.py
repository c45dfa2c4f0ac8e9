"""Suite-wide plumbing: tests that raise asynchronous exceptions run in a child process.

A signal handler or a timer can raise between any two steps of any library, so such a
test can leave behind what no `finally` puts back: a logging handler's lock taken right
before the `try` that releases it (Python 3.11), a handler swapped, a hook replaced. In
the one pytest process that state reaches every later test, and a lock left held hangs
the run far from its cause. A test marked `in_child` is run instead by a fresh pytest of
its own (its fixtures and parameters as in the parent), and its report is the parent's.
"""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

# Set in the child's environment to the child's own time limit in seconds.
IN_CHILD = "NUVARO_TEST_IN_CHILD"

# The child's own time limit stays under the parent's, so a hung child prints its
# threads' stacks before the parent's limit ends the whole run.
CHILD_LIMIT_MARGIN = 30.0


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "in_child: the test raises asynchronous exceptions (signals, timers, a tracer outside the "
        "package's frames) and runs in a child process of its own")


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    child_limit = os.environ.get(IN_CHILD)
    if child_limit is None:
        return
    for item in items:
        if item.get_closest_marker("in_child") is not None:
            item.add_marker(pytest.mark.timeout(float(child_limit)), append=False)


def _time_limit(item: pytest.Item) -> float:
    marker = item.get_closest_marker("timeout")
    if marker is not None and marker.args:
        return float(marker.args[0])
    return float(item.config.getini("timeout") or 0)


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem: pytest.Function) -> bool | None:
    if pyfuncitem.get_closest_marker("in_child") is None or os.environ.get(IN_CHILD):
        return None
    limit = _time_limit(pyfuncitem)
    child_limit = max(limit - CHILD_LIMIT_MARGIN, limit / 2) if limit > 0 else 0
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", pyfuncitem.nodeid],
        cwd=pyfuncitem.config.rootpath, env={**os.environ, IN_CHILD: str(child_limit)}, capture_output=True, text=True)
    output = done.stdout + done.stderr
    if done.returncode != 0:
        pytest.fail(f"the child process failed (exit status {done.returncode}):\n{output}", pytrace=False)
    if " passed" not in output:
        pytest.skip(f"skipped in the child process:\n{output}")
    return True
