"""The suite's time limits, run on a copy of its configuration (tests/conftest.py and the
ini options) with deliberately hung tests: in the full run's parallel form and serially,
each hung or worker-killing test runs once and fails once with every thread's stack (an
`in_child` test's from its child), the run reports every other test and leaves no
process behind."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import tomllib
import uuid
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

# Every test notes each start of its body in runs.txt; each hanging one first starts a
# thread of its own, whose stack a dump of every thread shows.
SUITE = '''
import os, threading, pytest

def started(name):
    with open(os.path.join(os.path.dirname(__file__), "runs.txt"), "a") as runs:
        runs.write(name + "\\n")

def idle_helper(wake):
    wake.wait()

def start_a_helper():
    threading.Thread(target=idle_helper, args=(threading.Event(),), daemon=True).start()

def hang_on_a_lock():
    start_a_helper()
    lock = threading.Lock()
    lock.acquire()
    lock.acquire()

def hang_in_c_code():
    start_a_helper()
    sum(range(10**18))  # never gives up the interpreter lock

@pytest.mark.parametrize("i", range(8))
def test_passes(i):
    started(f"test_passes[{i}]")

@pytest.mark.timeout(HUNG_LIMIT)
def test_lock_hang():
    started("test_lock_hang")
    hang_on_a_lock()

@pytest.mark.timeout(HUNG_LIMIT)
def test_c_hang():
    started("test_c_hang")
    hang_in_c_code()

def test_kills_its_worker():
    started("test_kills_its_worker")
    os._exit(3)

@pytest.mark.in_child
def test_child_lock_hang():
    started("test_child_lock_hang")
    hang_on_a_lock()

@pytest.mark.in_child
def test_child_c_hang():
    started("test_child_c_hang")
    hang_in_c_code()

@pytest.mark.in_child
@pytest.mark.timeout(120)
def test_child_passes():
    started("test_child_passes")
'''

HUNG_LIMIT = 4
# Given on the command line; an `in_child` test without a marker of its own hands half of
# it down to its child.
COMMAND_LINE_LIMIT = 20
HUNG = ["test_lock_hang", "test_c_hang", "test_kills_its_worker", "test_child_lock_hang", "test_child_c_hang"]
PASSING = [f"test_passes[{i}]" for i in range(8)] + ["test_child_passes"]
# Each hung test is to fail within its limit plus a minute: the whole run ends within the
# sum of those limits plus a minute.
RUN_BOUND = 2 * HUNG_LIMIT + 2 * COMMAND_LINE_LIMIT + 60

WAYS = {
    # The full run's command, with a fixed worker count rather than one per core: this
    # runs inside the real run, beside its workers.
    "parallel": ["-n", "3", "--dist", "loadgroup"],
    "serial": [],
}


def copy_of_the_configuration(folder: Path) -> None:
    shutil.copy(TESTS / "conftest.py", folder / "conftest.py")
    options = tomllib.loads((TESTS.parent / "pyproject.toml").read_text())["tool"]["pytest"]["ini_options"]
    lines = ["[pytest]"] + [f"{key} = {' '.join(value) if isinstance(value, list) else value}"
                            for key, value in options.items() if key != "testpaths"]
    (folder / "pytest.ini").write_text("\n".join(lines) + "\n")


def environment_marked(marker: str) -> dict[str, str]:
    """This environment less the real run's own settings, plus `marker` (NAME=value)."""
    # CI and BUILD_NUMBER make pytest print each failure's whole message again in its
    # summary, which would count every stack twice.
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("PYTEST_", "NUVARO_TEST_")) and key not in ("CI", "BUILD_NUMBER")}
    name, value = marker.split("=")
    env[name] = value
    return env


def processes_marked(marker: str) -> list[int]:
    """Processes whose environment holds `marker`."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and marker.encode() in (entry / "environ").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


@pytest.mark.timeout(RUN_BOUND + 60)
@pytest.mark.parametrize("way", WAYS)
def test_a_hung_test_fails_once_with_its_stacks_and_the_run_goes_on(tmp_path: Path, way: str) -> None:
    copy_of_the_configuration(tmp_path)
    (tmp_path / "test_hangs.py").write_text(SUITE.replace("HUNG_LIMIT", str(HUNG_LIMIT)))
    marker = f"NUVARO_HUNG_CHECK={uuid.uuid4().hex}"
    run = subprocess.Popen(
        [sys.executable, "-m", "pytest", "-q", "-rfE", "-p", "no:cacheprovider", f"--basetemp={tmp_path / 'tmp'}",
         f"--timeout={COMMAND_LINE_LIMIT}", *WAYS[way]],
        cwd=tmp_path, env=environment_marked(marker), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        start_new_session=True)  # its own process group, to end whole if it overruns
    try:
        output, _ = run.communicate(timeout=RUN_BOUND)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.communicate()

    runs = (tmp_path / "runs.txt").read_text().split()
    assert sorted(runs) == sorted(HUNG + PASSING), output
    assert f"{len(HUNG)} failed, {len(PASSING)} passed" in output, output
    failed = re.findall(r"^FAILED test_hangs\.py::(\w+)", output, re.MULTILINE)
    assert sorted(failed) == sorted(HUNG), output
    # Every hung test's own frame and every hung process's other thread; the in_child
    # tests' frames can only come from their children, as the parent never runs them.
    for name in HUNG:
        if name != "test_kills_its_worker":
            assert re.search(rf'File ".*test_hangs\.py", line \d+ in {name}$', output, re.MULTILINE), output
    assert output.count("in idle_helper") == len(HUNG) - 1, output
    # The command line's limit reached the children: half of it, not the ini's.
    assert output.count(f"time limit of {COMMAND_LINE_LIMIT / 2:g} s") == 2, output

    deadline = time.monotonic() + 10
    while processes_marked(marker) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert processes_marked(marker) == [], "processes of the run were left behind"


@pytest.mark.timeout(120)
def test_a_quiet_run_stopped_by_the_restart_limit_says_so(tmp_path: Path) -> None:
    copy_of_the_configuration(tmp_path)
    (tmp_path / "test_kills.py").write_text(
        "import os, pytest\n\n"
        "@pytest.mark.parametrize('i', range(3))\ndef test_kills_its_worker(i):\n    os._exit(3)\n")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--basetemp={tmp_path / 'tmp'}",
         "--max-worker-restart=1"],
        cwd=tmp_path, env=environment_marked("NUVARO_HUNG_CHECK=restarts"), capture_output=True, text=True, timeout=100)
    assert "xdist: a worker crashed and maximum crashed workers reached: 1; tests were left unrun" in done.stdout, \
        done.stdout
