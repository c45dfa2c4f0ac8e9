"""Suite-wide plumbing: tests that raise asynchronous exceptions run in a child process,
and a hung test fails once, with every thread's stack, while the run goes on.

A signal handler or a timer can raise between any two steps of any library, so such a
test can leave behind what no `finally` puts back: a logging handler's lock taken right
before the `try` that releases it (Python 3.11), a handler swapped, a hook replaced. In
the one pytest process that state reaches every later test, and a lock left held hangs
the run far from its cause. A test marked `in_child` is run instead by a fresh pytest of
its own (its fixtures and parameters as in the parent), and its report is the parent's.

Every run goes through worker processes (pytest-xdist): the full run one per core, any
other run one worker unless told otherwise (`-n`), so that a hung test can be ended
without ending the run. The time limit is faulthandler's watchdog: it needs no
interpreter lock (a test stuck in C code holds it, and pytest-timeout's thread could
never take it), writes every thread's stack to a file of the process's own and ends the
process. The controller puts a worker's file in the hung test's report and a fresh
worker takes the tests that remain; the parent of an `in_child` test does the same with
its child's. A run kept in the pytest process itself (`-n 0`, `-s`) has the same watchdog,
writing to the terminal, and ends there; under a debugger (`--pdb`, `--trace`)
pytest-timeout's own method, which leaves a debugging session alone, keeps the limit.
"""

from __future__ import annotations

import faulthandler
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
from typing import Any, TextIO

import pytest
from xdist.dsession import get_default_max_worker_restart
from xdist.scheduler import LoadGroupScheduling

# Set in the child's environment: its own time limit in seconds, and its stacks file.
IN_CHILD = "NUVARO_TEST_IN_CHILD"
CHILD_STACKS = "NUVARO_TEST_CHILD_STACKS"

# The child's own time limit stays under the parent's, so a hung child writes its
# threads' stacks and ends before its parent's limit would end the parent instead.
CHILD_LIMIT_MARGIN = 30.0

# The time limit each test was given, as pytest-timeout resolved it (marker, `--timeout`,
# environment, ini), for the parent of an `in_child` test to hand down.
_LIMIT = pytest.StashKey[float]()


def pytest_configure(config: pytest.Config) -> None:
    global _stacks
    config.addinivalue_line(
        "markers",
        "in_child: the test raises asynchronous exceptions (signals, timers, a tracer outside the "
        "package's frames) and runs in a child process of its own")
    _stacks = _open_stacks(config)


def _in_worker(config: pytest.Config) -> bool:
    return hasattr(config, "workerinput")


def _under_debugger(config: pytest.Config) -> bool:
    return bool(config.getoption("usepdb", False) or config.getoption("trace", False))


@pytest.hookimpl(tryfirst=True)
def pytest_cmdline_main(config: pytest.Config) -> None:
    """A run not told how many workers to use runs its tests in one, so that the run
    outlives a hung test. Left in the pytest process: an `in_child` test's own run, and
    a run that a worker would spoil (a debugger, `-s`, a collection or fixture listing,
    a worker count or gateways given)."""
    if (_in_worker(config) or os.environ.get(IN_CHILD) is not None or _under_debugger(config)
            or config.getoption("capture") == "no" or config.getoption("collectonly")
            or config.getoption("showfixtures", False) or config.getoption("show_fixtures_per_test", False)
            or config.getoption("numprocesses", None) is not None or config.getoption("tx", None)
            or config.getoption("dist", "no") != "no" or config.getoption("looponfail", False)):
        return
    config.option.numprocesses = 1


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    child_limit = os.environ.get(IN_CHILD)
    if child_limit is None:
        return
    for item in items:
        if item.get_closest_marker("in_child") is not None:
            item.add_marker(pytest.mark.timeout(float(child_limit)), append=False)


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem: pytest.Function) -> bool | None:
    if pyfuncitem.get_closest_marker("in_child") is None or os.environ.get(IN_CHILD) is not None:
        return None
    limit = pyfuncitem.stash.get(_LIMIT, 0.0)
    child_limit = max(limit - CHILD_LIMIT_MARGIN, limit / 2) if limit > 0 else 0.0
    # The child starts, imports and collects before its own limit starts: the parent waits
    # halfway from that limit to its own, then ends the child itself, well before its own
    # limit would end the parent.
    wait = (limit + child_limit) / 2 if limit > 0 else None
    grace = (limit - child_limit) / 4 if limit > 0 else None
    with tempfile.TemporaryDirectory(prefix="nuvaro-child-") as scratch:
        stacks_path = os.path.join(scratch, "stacks.txt")
        env = {**os.environ, IN_CHILD: str(child_limit), CHILD_STACKS: stacks_path}
        with subprocess.Popen(
                [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", pyfuncitem.nodeid],
                cwd=pyfuncitem.config.rootpath, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True) as child:
            try:
                output, _ = child.communicate(timeout=wait)
                ended = ""
            except subprocess.TimeoutExpired:
                # SIGTERM first: the child's faulthandler writes its threads' stacks, then
                # the signal ends it; SIGKILL if it is still there.
                child.terminate()
                try:
                    output, _ = child.communicate(timeout=grace)
                except subprocess.TimeoutExpired:
                    child.kill()
                    output, _ = child.communicate()
                ended = f" (the parent ended it after {wait:g} s)"
            except BaseException:
                child.kill()
                raise
        stacks = pathlib.Path(stacks_path).read_text(errors="replace") if os.path.isfile(stacks_path) else ""
    if stacks or ended:
        pytest.fail(f"the child process ran past its time limit of {child_limit:g} s{ended}; its threads:\n"
                    f"{stacks or '(none written)'}\nits output:\n{output}", pytrace=False)
    if child.returncode != 0:
        pytest.fail(f"the child process failed (exit status {child.returncode}):\n{output}", pytrace=False)
    if " passed" not in output:
        pytest.skip(f"skipped in the child process:\n{output}")
    return True


# ---------------------------------------------------------------- a crashed worker

class _GroupsRunningACrashedTestOnce(LoadGroupScheduling):
    """`--dist loadgroup` whose crashed test is not run again. xdist's scope schedulers
    put a crashed worker's whole unit of work back in the queue, the test it was running
    included, so a test that hangs or kills its worker ran (and crashed) on every
    replacement worker until the restart limit ended the run with tests never run. The
    controller reports that test failed; here it counts as done and only the rest of its
    unit goes back."""

    def remove_node(self, node: Any) -> str | None:
        pending = [(unit, nodeid) for unit in self.assigned_work.get(node, {}).values()
                   for nodeid, completed in unit.items() if not completed]
        if not pending:
            return super().remove_node(node)
        # A worker runs its work in the order it was handed out: the first test not
        # completed is the one it was running.
        unit, crashed = pending[0]
        unit[crashed] = True
        super().remove_node(node)
        return crashed


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config: pytest.Config, log: Any) -> Any:
    if config.getvalue("dist") == "loadgroup":
        return _GroupsRunningACrashedTestOnce(config, log)
    return None


_crashed_workers = 0


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node: Any, error: object | None) -> None:
    global _crashed_workers
    if error is not None:
        _crashed_workers += 1


def pytest_terminal_summary(terminalreporter: Any, config: pytest.Config) -> None:
    # xdist says why it stopped only when not quiet; a run that stopped early says so always.
    restarts = get_default_max_worker_restart(config) if not _in_worker(config) else None
    if config.option.verbose < 0 and restarts is not None and _crashed_workers > restarts:
        reason = f"maximum crashed workers reached: {restarts}" if restarts else "worker restarting disabled"
        terminalreporter.write_sep("=", f"xdist: a worker crashed and {reason}; tests were left unrun")


# ---------------------------------------------------------------- the time limit

# The key of the path, in what the controller hands each worker, of its stacks file.
STACKS_KEY = "nuvaro_stacks_file"
_stacks_dir: str | None = None  # the controller's folder of those files
_stacks: TextIO | None = None  # this process's stacks file, open while it runs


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
    global _stacks
    if _stacks is not None:
        _stacks.close()
        _stacks = None
    if _stacks_dir is not None:
        shutil.rmtree(_stacks_dir, ignore_errors=True)


def _open_stacks(config: pytest.Config) -> TextIO | None:
    """Where this process's watchdog writes: a worker's file named by the controller, a
    child's named by its parent, else a copy of the terminal's error output, taken now
    (while a test runs pytest points that descriptor at its capture). None where the
    process runs no tests (the controller) and under a debugger."""
    if _under_debugger(config):
        return None
    worker_path = getattr(config, "workerinput", {}).get(STACKS_KEY)
    path = worker_path if worker_path is not None else os.environ.get(CHILD_STACKS)
    if path is not None:
        stacks = open(path, "w")
        if worker_path is None:
            # A child's parent asks for its stacks with SIGTERM when the child outlives
            # its own limit (hung before its test started); the default action then ends it.
            faulthandler.register(signal.SIGTERM, file=stacks, all_threads=True, chain=True)
        return stacks
    if config.getoption("dist", "no") != "no" and config.getoption("tx", None):
        return None
    return os.fdopen(os.dup(2), "w")


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item: pytest.Item, settings: Any) -> bool | None:
    item.stash[_LIMIT] = float(settings.timeout)
    if _stacks is None:
        return None
    faulthandler.dump_traceback_later(settings.timeout, exit=True, file=_stacks)
    return True


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_cancel_timer(item: pytest.Item) -> bool | None:
    if _stacks is None:
        return None
    faulthandler.cancel_dump_traceback_later()
    return True
