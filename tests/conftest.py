"""Suite-wide plumbing: tests that raise asynchronous exceptions run in a child process,
and a hung test in a parallel run still shows its stacks.

A signal handler or a timer can raise between any two steps of any library, so such a
test can leave behind what no `finally` puts back: a logging handler's lock taken right
before the `try` that releases it (Python 3.11), a handler swapped, a hook replaced. In
the one pytest process that state reaches every later test, and a lock left held hangs
the run far from its cause. A test marked `in_child` is run instead by a fresh pytest of
its own (its fixtures and parameters as in the parent), and its report is the parent's.

The full run spreads the tests over worker processes (pytest-xdist). A worker's standard
output is its channel to the controller and its error output is captured, so the time
limit's stack dump would end with the worker unseen. There the limit is faulthandler's
watchdog instead: it needs no interpreter lock, writes every thread's stack to a file of
the worker's own and ends the worker, and the controller puts that file in the hung
test's report.
"""

from __future__ import annotations

import faulthandler
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from typing import Any, TextIO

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


# ---------------------------------------------------------------- the time limit in a worker

# The key of the path, in what the controller hands each worker, of its stacks file.
STACKS_KEY = "nuvaro_stacks_file"
_stacks_dir: str | None = None  # the controller's folder of those files
_stacks: TextIO | None = None  # a worker's own, open while it runs


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node: Any) -> None:
    """Controller side: names each worker's stacks file; a worker that replaces a
    crashed one gets a file of its own."""
    global _stacks_dir
    if _stacks_dir is None:
        _stacks_dir = tempfile.mkdtemp(prefix="nuvaro-stacks-")
    node.workerinput[STACKS_KEY] = os.path.join(_stacks_dir, f"{node.gateway.id}-{id(node)}.txt")


@pytest.hookimpl(optionalhook=True)
def pytest_handlecrashitem(crashitem: str, report: pytest.TestReport, sched: Any) -> None:
    worker = getattr(report, "node", None)
    path = worker.workerinput.get(STACKS_KEY) if worker is not None else None
    stacks = pathlib.Path(path).read_text(errors="replace") if path and os.path.isfile(path) else ""
    if stacks:
        report.longrepr = f"{report.longrepr}\nIt ran past its time limit; the worker's threads:\n{stacks}"


def pytest_unconfigure(config: pytest.Config) -> None:
    if _stacks_dir is not None:
        shutil.rmtree(_stacks_dir, ignore_errors=True)


def _worker_stacks(config: pytest.Config) -> TextIO | None:
    """A worker's stacks file, opened on first use; None outside a worker."""
    global _stacks
    path = getattr(config, "workerinput", {}).get(STACKS_KEY)
    if path is not None and _stacks is None:
        _stacks = open(path, "w")
    return _stacks if path is not None else None


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item: pytest.Item, settings: Any) -> bool | None:
    stacks = _worker_stacks(item.config)
    if stacks is None:
        return None
    faulthandler.dump_traceback_later(settings.timeout, exit=True, file=stacks)
    return True


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_cancel_timer(item: pytest.Item) -> bool | None:
    if _worker_stacks(item.config) is None:
        return None
    faulthandler.cancel_dump_traceback_later()
    return True
