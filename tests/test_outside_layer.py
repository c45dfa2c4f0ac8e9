import gc
import json
import os
import pickle
import signal
import sys

import numpy as np
import pytest

from nuvaro_engine import _persistence, _stopwords, _types


def test_records_are_immutable_and_keyword_built():
    hit = _types.SearchResult(rank=0, id="a", score=0.5)
    assert (hit.rank, hit.id, hit.score) == (0, "a", 0.5)
    with pytest.raises(AttributeError):
        hit.score = 1.0
    prediction = _types.PredictionResult(text_k=10, vector_k=5, top_k=3, expected_recall=None)
    with pytest.raises(AttributeError):
        prediction.top_k = 4


def test_parameters_hand_back_the_stored_arrays():
    boundaries = np.zeros((3, 256))
    medians = np.ones(3, dtype=np.float32)
    params = _types._Parameters(boundaries=boundaries, fit_values=medians)
    assert params.boundaries is boundaries and params.fit_values is medians


def test_write_config_round_trips_in_key_order(tmp_path):
    config = {"index_type": "nuvaro", "n": 3, "nested": {"b": [1, 2.5, None]}, "a": "é"}
    path = tmp_path / "config.json"
    _persistence.write_config(path, config)
    assert list(json.loads(path.read_text(encoding="utf-8"))) == list(config)
    assert _persistence.read_config(path) == config
    assert [p.name for p in tmp_path.iterdir()] == ["config.json"]


def test_write_config_failure_leaves_previous_file(tmp_path):
    path = tmp_path / "config.json"
    _persistence.write_config(path, {"index_type": "x"})
    with pytest.raises(TypeError):
        _persistence.write_config(path, {"bad": object()})
    assert _persistence.read_config(path) == {"index_type": "x"}
    assert [p.name for p in tmp_path.iterdir()] == ["config.json"]


def test_resolve_directory(tmp_path):
    assert _persistence.resolve_directory(str(tmp_path)) == tmp_path
    assert _persistence.resolve_directory("sub", str(tmp_path)) == tmp_path / "sub"
    assert _persistence.resolve_directory(None, str(tmp_path)) == tmp_path
    with pytest.raises(ValueError):
        _persistence.resolve_directory(None, None)


def test_reject_legacy_pickle_never_opens_the_file(tmp_path):
    evil = tmp_path / "ids.pkl"
    evil.write_bytes(pickle.dumps(["a"]))
    with pytest.raises(TypeError, match="ids.pkl"):
        _persistence.reject_legacy_pickle(str(tmp_path), "ids.pkl")


@pytest.mark.parametrize("language, expected_empty", [(None, True), ("", True), ("english", False),
                                                      ("English", False)])
def test_load_stopwords(language, expected_empty):
    words = _stopwords.load_stopwords(language)
    assert isinstance(words, list)
    assert (len(words) == 0) == expected_empty
    assert all(w == w.lower() for w in words)
    if not expected_empty:
        assert "the" in words


def test_unknown_stopword_language():
    with pytest.raises(ValueError, match="klingon"):
        _stopwords.load_stopwords("klingon")



def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.in_child
@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors through /proc")
@pytest.mark.parametrize("kind", ["file", "fifo", "directory", "too large"])
def test_a_ctrl_c_at_any_line_of_a_config_read_leaves_no_descriptor_open(tmp_path, kind):
    """A SIGINT sent at every line event of `read_config` (its handler raising where the
    signals are not held): each read ends with its answer or an error, never with the
    descriptor it opened still open."""
    path = tmp_path / "config.json"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    else:
        padding = "." * (_persistence.CONFIG_SIZE_LIMIT if kind == "too large" else 0)
        path.write_text(json.dumps({"index_type": "x", "pad": padding}))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    n = 0
    try:
        while True:
            n += 1
            left, fired = [n], []

            def trace(frame, event, arg):
                if event == "line" and not fired:
                    left[0] -= 1
                    if left[0] == 0:
                        fired.append(f"{frame.f_code.co_name}:{frame.f_lineno}")
                        signal.raise_signal(signal.SIGINT)
                return trace

            before = open_descriptors()
            try:
                try:
                    sys.settrace(trace)
                    _persistence.read_config(path)
                finally:
                    sys.settrace(None)
            except (KeyboardInterrupt, ValueError):
                pass
            gc.collect()  # a file object dropped with a traceback closes its descriptor
            assert open_descriptors() == before, f"a descriptor left open by a Ctrl-C at {fired}"
            if not fired:
                break
    finally:
        signal.signal(signal.SIGINT, previous)
    assert n > 5
