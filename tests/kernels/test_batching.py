import pathlib

import numpy as np
import pytest

from nuvaro_engine.kernels import _batching

SETTINGS = {
    "MAX_SEARCH_BATCH_BYTES": None,
    "MEMORY_BUDGET_FRACTION": 0.25,
    "MAX_DYNAMIC_BATCH_BYTES": 8589934592,
    "MIN_DYNAMIC_BATCH_BYTES": 67108864,
    "FALLBACK_SEARCH_BATCH_BYTES": 268435456,
    "MIN_SEARCH_BATCH": 32,
    "AUTO_CHUNK_MIN_QUERIES": 5000,
}


@pytest.fixture(autouse=True)
def restore_module():
    saved = {name: getattr(_batching, name) for name in
             list(SETTINGS) + ["Path", "_resolve_available_memory_bytes", "_cgroup_memory_available",
                               "_resolve_batch_byte_budget"]}
    yield
    for name, value in saved.items():
        setattr(_batching, name, value)


@pytest.fixture
def fake_root(tmp_path, monkeypatch):
    """Redirects every file the module reads into tmp_path through the module's Path."""

    def fake_path(text):
        return pathlib.Path(str(tmp_path) + text)

    _batching.Path = fake_path

    def write(path, text):
        target = pathlib.Path(str(tmp_path) + path)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)

    return write


def test_module_surface_and_docstrings():
    assert _batching.__doc__ == "Shared query-axis batching policy: chunk width and thread count."
    assert _batching.resolve_num_threads.__doc__.splitlines()[0] == "Thread count for one search call."
    assert _batching.resolve_batch_size.__doc__.splitlines()[0] == "Queries per chunk, in ``[1, n_queries]``."
    assert _batching._resolve_batch_byte_budget.__doc__.splitlines()[0] == (
        "The byte budget `resolve_batch_size` uses when no override applies.")
    assert _batching._resolve_available_memory_bytes.__doc__.splitlines()[0] == (
        "Best-effort available-memory estimate, cgroup-aware.")
    assert _batching._cgroup_memory_available.__doc__.splitlines()[0] == (
        "Memory available within this process's cgroup, if one bounds it.")
    for name, default in SETTINGS.items():
        assert getattr(_batching, name) == default
    assert _batching.Path is pathlib.Path


@pytest.mark.parametrize("parallel, n, expected", [
    (False, 100, 1), (True, 1, 1), (True, 0, 1), (True, -5, 1), (None, 100, 1),
    (True, np.int64(1), 1),
])
def test_resolve_num_threads_serial_cases(parallel, n, expected):
    assert _batching.resolve_num_threads(parallel, n) == expected


def test_resolve_num_threads_follows_openmp_maximum():
    import os
    import subprocess
    import sys
    code = ("from nuvaro_engine.kernels._batching import resolve_num_threads as r;"
            "print(r(True, 100), r(True, 3))")
    env = dict(os.environ, OMP_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    assert out == ["4", "3"]


def test_resolve_num_threads_argument_errors():
    with pytest.raises(TypeError):
        _batching.resolve_num_threads(True, 2.0)
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        _batching.resolve_num_threads(True)
    with pytest.raises(OverflowError):
        _batching.resolve_num_threads(True, 2**64)
    assert _batching.resolve_num_threads(parallel=True, n_queries=1) == 1


def test_small_counts_return_one_without_validation():
    assert _batching.resolve_batch_size(0, 100) == 1
    assert _batching.resolve_batch_size(-3, 100, batch_size=2.5) == 1
    with pytest.raises(TypeError):
        _batching.resolve_batch_size(0, None)


@pytest.mark.parametrize("n, batch_size, expected", [
    (10, 64, 10), (1000, 64, 64), (100000, 7, 7),
])
def test_explicit_batch_size(n, batch_size, expected):
    result = _batching.resolve_batch_size(n, 1 << 30, batch_size=batch_size, max_bytes=0)
    assert result == expected and type(result) is int


def test_explicit_batch_size_of_int_subclass_returns_plain_int():
    class MyInt(int):
        pass
    result = _batching.resolve_batch_size(1000, 8, batch_size=MyInt(5))
    assert result == 5 and type(result) is int


@pytest.mark.parametrize("bad, exc, text", [
    (True, TypeError, "batch_size must be an int or None, got True"),
    (2.0, TypeError, "batch_size must be an int or None, got 2.0"),
    (2.5, TypeError, "batch_size must be an int or None, got 2.5"),
    ("4", TypeError, "batch_size must be an int or None, got '4'"),
    (np.int64(4), TypeError, "batch_size must be an int or None, got np.int64(4)"),
    (0, ValueError, "batch_size must be positive, got 0"),
    (-1, ValueError, "batch_size must be positive, got -1"),
])
def test_explicit_batch_size_refusals(bad, exc, text):
    with pytest.raises(exc) as info:
        _batching.resolve_batch_size(10, 1, batch_size=bad)
    assert str(info.value) == text


def test_automatic_mode_threshold_reads_nothing():
    def boom():
        raise AssertionError("memory must not be read")
    _batching._resolve_batch_byte_budget = boom
    assert _batching.resolve_batch_size(5000, 1 << 40, max_bytes=0) == 5000
    assert _batching.resolve_batch_size(5000, 10) == 5000
    with pytest.raises(AssertionError):
        _batching.resolve_batch_size(5001, 10)
    _batching.AUTO_CHUNK_MIN_QUERIES = 0
    _batching._resolve_batch_byte_budget = lambda: 1 << 40
    assert _batching.resolve_batch_size(1, 10) == 1


@pytest.mark.parametrize("n, per_query, kwargs, expected", [
    (10000, 1024, dict(max_bytes=2**20), 1000),
    (6000, 1048576, dict(max_bytes=268435456), 250),
    (6000, 100, dict(max_bytes=0, num_threads=8), 32),
    (10001, 1, dict(max_bytes=5000), 3334),
    (6000, 0, dict(max_bytes=6000), 6000),
    (6000, -4, dict(max_bytes=3000), 3000),
    (6000, 10, dict(max_bytes=100, num_threads=64.9), 64),
])
def test_budget_arithmetic(n, per_query, kwargs, expected):
    assert _batching.resolve_batch_size(n, per_query, **kwargs) == expected


def balanced_width(n, width):
    chunks = -(-n // width)
    return -(-n // chunks)


@pytest.mark.parametrize("n, per_query, kwargs, width", [
    (2**63 - 1, 7, dict(max_bytes=2**20), 2**20 // 7),
    (2**63 - 1, 1, dict(max_bytes=2**63 - 1), 2**63 - 1),
    (2**63 - 2, 1, dict(max_bytes=2**62), 2**62),
    (2**63 - 1, 7, {}, None),
])
def test_widths_near_the_int64_limit_stay_in_range(n, per_query, kwargs, width):
    result = _batching.resolve_batch_size(n, per_query, **kwargs)
    assert 1 <= result <= n
    if width is not None:
        assert result == balanced_width(n, width)


def test_budget_precedence_and_pinning():
    _batching._resolve_batch_byte_budget = lambda: 10 * 6000
    assert _batching.resolve_batch_size(6000, 1) == 6000
    _batching.MAX_SEARCH_BATCH_BYTES = 100 * 64
    assert _batching.resolve_batch_size(6000, 100) == 64
    assert _batching.resolve_batch_size(6000, 100, max_bytes=0) == 32
    _batching.MAX_SEARCH_BATCH_BYTES = 1 << 62
    assert _batching.resolve_batch_size(6000, 1 << 20) == 6000
    _batching.MAX_SEARCH_BATCH_BYTES = 1 << 63
    with pytest.raises(OverflowError):
        _batching.resolve_batch_size(6000, 1)
    _batching.MAX_SEARCH_BATCH_BYTES = 2.5
    with pytest.raises(TypeError):
        _batching.resolve_batch_size(6000, 1)
    _batching.MAX_SEARCH_BATCH_BYTES = 0
    _batching.MIN_SEARCH_BATCH = 1
    assert _batching.resolve_batch_size(6000, 100) == 1


@pytest.mark.parametrize("available, expected", [
    (None, 268435456), (0, 67108864), (1073741824, 268435456),
    (128 * 2**20, 67108864), (64 * 2**30, 8589934592),
])
def test_derived_budget(available, expected):
    _batching._resolve_available_memory_bytes = lambda: available
    assert _batching._resolve_batch_byte_budget() == expected


def test_budget_cap_wins_over_floor():
    _batching._resolve_available_memory_bytes = lambda: 0
    _batching.MIN_DYNAMIC_BATCH_BYTES = 1000
    _batching.MAX_DYNAMIC_BATCH_BYTES = 10
    assert _batching._resolve_batch_byte_budget() == 10


def test_cgroup_v2_max_falls_back_to_meminfo(fake_root):
    fake_root("/sys/fs/cgroup/memory.max", "max\n")
    fake_root("/sys/fs/cgroup/memory.current", "100\n")
    fake_root("/proc/meminfo", "MemTotal: 99 kB\nMemAvailable:    1024 kB\nMemAvailable: 5 kB\n")
    assert _batching._cgroup_memory_available() is None
    assert _batching._resolve_available_memory_bytes() == 1048576


def test_cgroup_v2_limit_below_usage_gives_floor_budget(fake_root):
    fake_root("/sys/fs/cgroup/memory.max", "1073741824\n")
    fake_root("/sys/fs/cgroup/memory.current", "2073741824\n")
    assert _batching._cgroup_memory_available() == 0
    assert _batching._resolve_batch_byte_budget() == 67108864


def test_cgroup_v2_garbage_passes_to_v1(fake_root):
    fake_root("/sys/fs/cgroup/memory.max", "lots\n")
    fake_root("/sys/fs/cgroup/memory.current", "1\n")
    fake_root("/sys/fs/cgroup/memory/memory.limit_in_bytes", "1000\n")
    fake_root("/sys/fs/cgroup/memory/memory.usage_in_bytes", "400\n")
    assert _batching._cgroup_memory_available() == 600


@pytest.mark.parametrize("limit, expected", [
    (str(2**62), None), (str(2**62 + 5), None), (str(2**62 - 1), 2**62 - 1 - 10), ("junk", None),
])
def test_cgroup_v1_unlimited_threshold(fake_root, limit, expected):
    fake_root("/sys/fs/cgroup/memory/memory.limit_in_bytes", limit)
    fake_root("/sys/fs/cgroup/memory/memory.usage_in_bytes", "10")
    assert _batching._cgroup_memory_available() == expected


@pytest.mark.parametrize("meminfo", [
    "MemTotal: 5 kB\n", "MemAvailable:\n", "MemAvailable: lots kB\n", None,
])
def test_meminfo_without_usable_line(fake_root, meminfo):
    if meminfo is not None:
        fake_root("/proc/meminfo", meminfo)
    assert _batching._resolve_available_memory_bytes() is None
    assert _batching._resolve_batch_byte_budget() == 268435456


def test_undecodable_meminfo_counts_as_unreadable(tmp_path):
    (tmp_path / "proc").mkdir()
    (tmp_path / "proc" / "meminfo").write_bytes(b"MemAvailable: \xff\xfe 12 kB")
    _batching.Path = lambda text: pathlib.Path(str(tmp_path) + text)
    assert _batching._resolve_available_memory_bytes() is None


def test_other_errors_from_a_rebound_path_propagate():
    def broken(text):
        raise TypeError("broken path")
    _batching.Path = broken
    with pytest.raises(TypeError, match="broken path"):
        _batching._cgroup_memory_available()
