"""A signal handler's error that a finaliser meets is kept for the caller: raised at the
next point that may raise, never dropped to the unraisable hook, while every other error
of a finaliser is still reported there.

Each case is a child process: pytest puts a hook of its own in place around every test.
"""

from __future__ import annotations

import subprocess
import sys

import pytest

PRELUDE = r"""
import gc, signal, sys
# A shell that starts the suite in the background leaves SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
reported = []
if sys.argv[1] == "user-hook":
    # A hook of the program's own, set before the package is first used, still sees what
    # is not a signal handler's.
    sys.unraisablehook = lambda unraisable: reported.append(unraisable.exc_type.__name__)
if sys.argv[1] != "bare":
    from nuvaro_engine import _layer_tests as lt

ran = []

class MeetsCtrlC:
    # Ctrl-C arrives while the first of these is being finalised.
    def __del__(self):
        ran.append(1)
        if len(ran) == 1:
            signal.raise_signal(signal.SIGINT)

def spin():
    for _ in range(1000):
        pass
"""

CASES = {
    # A reference drop runs the finaliser; the KeyboardInterrupt comes at the next check.
    "reference": r"""
try:
    doomed = MeetsCtrlC()
    del doomed
    spin()
    print("lost")
except KeyboardInterrupt:
    print("raised", len(ran))
""",
    # A weakref callback, as Numba's dispatchers register one, meets Ctrl-C.
    "weakref": r"""
import weakref

class Target:
    pass

def disposed(reference):
    ran.append(1)
    signal.raise_signal(signal.SIGINT)

target = Target()
watch = weakref.ref(target, disposed)
try:
    del target
    spin()
    print("lost")
except KeyboardInterrupt:
    print("raised", len(ran))
""",
    # A collection runs fifty finalisers; the first meets Ctrl-C. All fifty run, and the
    # KeyboardInterrupt comes once the collection is over.
    "collection": r"""
cycle = []
for _ in range(50):
    node = MeetsCtrlC()
    node.self = node
    cycle.append(node)
del node, cycle
try:
    gc.collect()
    spin()
    print("lost", len(ran))
except KeyboardInterrupt:
    print("raised", len(ran))
""",
    # A Python-level handler's own exception, the same instance, its traceback kept.
    "handler-error": r"""
class Terminated(Exception):
    pass

def on_term(signum, frame):
    raise Terminated("from the handler")

signal.signal(signal.SIGTERM, on_term)

class MeetsTerm:
    def __del__(self):
        signal.raise_signal(signal.SIGTERM)

try:
    doomed = MeetsTerm()
    del doomed
    spin()
    print("lost")
except Terminated as error:
    frames = []
    tb = error.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    print("raised", error.args[0], on_term.__code__ in frames)
""",
    # Inside another library's code with the signals held the error waits: that code
    # runs to its end, and the KeyboardInterrupt is raised as the hold ends.
    "held": r"""
finished = []

class RaisesOnDel:
    def __del__(self):
        raise KeyboardInterrupt

def backend():
    doomed = RaisesOnDel()
    del doomed
    spin()
    finished.append(1)
    return "result"

try:
    print("returned", lt.run_held(backend))
except KeyboardInterrupt:
    print("raised", len(finished))
""",
    # At exit nothing would raise it, and the next check would cut the next exit
    # callback short: it is reported, and the other callbacks run whole.
    "exit": r"""
import atexit

def last():
    spin()
    print("last ran", flush=True)

def meets_ctrl_c():
    signal.raise_signal(signal.SIGINT)

atexit.register(last)
atexit.register(meets_ctrl_c)
""",
    # A SIGTERM handler that a finaliser calls itself, as an ordinary clean-up, raises an
    # ordinary error: not a signal handler's, so it goes to the hook in place. Once with
    # no arguments, once with the signal's number (but not the frame it would interrupt).
    "clean-up": r"""
def cleanup(signum=None, frame=None):
    raise OSError("the clean-up failed")

signal.signal(signal.SIGTERM, cleanup)

class CleansUp:
    def __init__(self, *args):
        self.args = args

    def __del__(self):
        cleanup(*self.args)

for args in [(), (signal.SIGTERM, None)]:
    doomed = CleansUp(*args)
    del doomed
    spin()
print("reported", reported)
""",
    # Any other error of a finaliser still goes to the hook that was in place.
    "other-error": r"""
class Fails:
    def __del__(self):
        raise ValueError("not a signal's")

doomed = Fails()
del doomed
spin()
print("reported", reported)
""",
}


def run(case: str, mode: str) -> subprocess.CompletedProcess:
    script = PRELUDE + CASES[case]
    return subprocess.run([sys.executable, "-c", script, mode], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("case, expected", [
    ("reference", "raised 1"),
    ("weakref", "raised 1"),
    ("collection", "raised 50"),
    ("handler-error", "raised from the handler True"),
    ("held", "raised 1"),
])
def test_a_finaliser_that_meets_a_signal_handlers_error_keeps_it_for_the_caller(case, expected):
    done = run(case, "package")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected
    assert "Exception ignored" not in done.stderr


def test_an_exit_callback_that_meets_ctrl_c_is_reported_and_the_rest_run():
    done = run("exit", "package")
    assert done.stdout.strip() == "last ran"
    assert "Exception ignored in atexit callback" in done.stderr
    assert "KeyboardInterrupt" in done.stderr


def test_without_the_package_the_interpreter_drops_it():
    # What the package mends: the interpreter reports the error and goes on.
    done = run("reference", "bare")
    assert done.stdout.strip() == "lost"
    assert "KeyboardInterrupt" in done.stderr


@pytest.mark.parametrize("case, mode, expected_stdout, expected_stderr", [
    ("other-error", "package", "reported []", "ValueError: not a signal's"),
    ("other-error", "user-hook", "reported ['ValueError']", ""),
    ("clean-up", "package", "reported []", "OSError: the clean-up failed"),
    ("clean-up", "user-hook", "reported ['OSError', 'OSError']", ""),
])
def test_other_errors_of_a_finaliser_go_to_the_hook_in_place(case, mode, expected_stdout, expected_stderr):
    done = run(case, mode)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected_stdout
    assert expected_stderr in done.stderr
