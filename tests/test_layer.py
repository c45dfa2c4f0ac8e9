"""The shared binding layer, on objects built with it alone (nuvaro_engine._layer_tests)."""

import copy
import gc
import inspect
import pickle
import signal
import weakref

import pytest

from nuvaro_engine import _layer_tests as lt


@pytest.mark.parametrize("call, expected", [
    (lambda: lt.echo(1), (1, None, False, 3, "x", False)),
    (lambda: lt.echo(1, 2, flag=[0], count=5.9, label="q"), (1, 2, True, 5, "q", True)),
    (lambda: lt.echo(first=1, second=None), (1, None, False, 3, "x", True)),
])
def test_arguments_are_read_by_name_with_declared_defaults(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, text", [
    (lambda: lt.echo(), "echo() takes at least 1 positional argument (0 given)"),
    (lambda: lt.echo(1, 2, 3), "echo() takes at most 2 positional arguments (3 given)"),
    (lambda: lt.echo(1, nope=2), "echo() got an unexpected keyword argument 'nope'"),
    (lambda: lt.echo(1, first=2), "echo() got multiple values for keyword argument 'first'"),
    (lambda: lt.echo(1, count="3"), "an integer is required: count is a str"),
    (lambda: lt.Tally(1, 2), "Tally() takes at most 1 positional argument (2 given)"),
])
def test_argument_errors_use_the_compiled_extension_wording(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_text_signatures_come_from_the_declaration_and_docs_stay_exact():
    assert str(inspect.signature(lt.echo)) == "(first, second=None, *, flag=False, count=3, label='x')"
    assert lt.echo.__doc__ == "Returns its arguments as the layer read them."
    assert str(inspect.signature(lt.Tally)) == "(start=0)"
    assert lt.Tally.__doc__ == "A running total held in native state."
    assert str(inspect.signature(lt.Tally.add)) == "(self, /, value)"
    assert lt.Tally.total.__doc__ is None
    assert str(inspect.signature(lt.Flags)) == "(bits=0, name=None)"


def test_native_state_is_held_by_value_and_collected():
    tally = lt.Tally(3)
    tally.add(4)
    assert tally.total() == 7 and tally.last == 4
    with pytest.raises(AttributeError):
        tally.last = 5
    # A cycle through a native field is found by the collector.
    class Box:
        def __index__(self):
            return 1

    cyclic = lt.Tally()
    box = Box()
    box.owner = cyclic
    cyclic.add(box)
    probe = weakref.ref(box)
    del box, cyclic
    gc.collect()
    assert probe() is None


def test_native_classes_refuse_pickling_and_honour_overrides():
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(lt.Tally())

    class Tenfold(lt.Tally):
        def add(self, value):
            super().add(value * 10)

    tally = Tenfold()
    tally.add_twice(1)
    assert tally.total() == 20


def test_ordinary_class_has_plain_attributes_operators_and_pickling():
    flags = lt.Flags(5, name="a")
    assert vars(flags) == {"bits": 5, "name": "a"}
    assert (flags & lt.Flags(4)).bits == 4 and (flags | lt.Flags(2)).bits == 7 and (~flags).bits == 250
    assert vars(pickle.loads(pickle.dumps(flags))) == vars(flags) == vars(copy.deepcopy(flags))
    flags.bits = 3  # methods reach attributes through the instance
    assert flags.count() == 2

    class Sub(lt.Flags):
        pass

    assert type(Sub(1) & Sub(3)) is Sub


@pytest.mark.in_child
@pytest.mark.timeout(120)
def test_what_a_signal_handler_raises_during_a_native_loop_passes_on_whole():
    # The error is taken out of the interpreter while the loop runs and ends it: the same
    # exception, its traceback (the handler's frame) kept. The wait is far longer than
    # the time limit, so a loop the error fails to end fails the test by that limit.
    class FromHandler(Exception):
        pass

    def handler(signum, frame):
        raise FromHandler("raised by the handler")

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(FromHandler, match="^raised by the handler$") as caught:
            lt.run_released(10**9)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    frames = []
    tb = caught.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    assert handler.__code__ in frames


@pytest.mark.parametrize("raised, expected", [
    (KeyboardInterrupt, KeyboardInterrupt),  # the caller's: raised as the call returns
    (ValueError, None),  # the clean-up's own: dropped, the call's result stands
])
def test_a_clean_up_keeps_only_a_signal_handlers_error_for_the_caller(raised, expected):
    ran = []

    def step():
        ran.append(1)
        raise raised

    if expected is None:
        assert lt.run_clean_up(step) == "done"
    else:
        with pytest.raises(expected):
            lt.run_clean_up(step)
    assert ran == [1]


@pytest.mark.in_child
def test_a_clean_up_keeps_a_python_handlers_own_error():
    class Terminated(Exception):
        pass

    def handler(signum, frame):
        raise Terminated("from the handler")

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        with pytest.raises(Terminated, match="^from the handler$"):
            lt.run_clean_up(lambda: signal.raise_signal(signal.SIGUSR1))
    finally:
        signal.signal(signal.SIGUSR1, previous)
