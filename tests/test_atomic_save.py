"""The crash-safe directory swap as Python saves use it: a failed or killed save leaves
the old directory, a finished one the new; a save inside another writes in place."""

from __future__ import annotations

import os
import shutil
import signal
import tempfile
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from nuvaro_engine._atomic_save import DirectorySave, inside_save_in_progress


def write_version(directory: Path, version: int) -> None:
    (directory / "a.txt").write_text(f"{version}\n")
    (directory / "b.txt").write_text(f"{version}\n")


def versions(directory: Path) -> set[str]:
    return {(directory / name).read_text() for name in ("a.txt", "b.txt")}


def test_commit_swaps_in_new_files_and_keeps_entries_not_owned(tmp_path: Path) -> None:
    target = tmp_path / "parent" / "store"
    with DirectorySave(str(target), ["a.txt", "b.txt", "stale.txt"]) as save:
        assert not save.nested and save.path != target and save.path.parent == target.parent
        write_version(save.path, 1)
        (save.path / "stale.txt").write_text("old")
    (target / "notes.md").write_text("kept")
    with DirectorySave(str(target), ["a.txt", "b.txt", "stale.txt"]) as save:
        write_version(save.path, 2)
    assert versions(target) == {"2\n"}
    assert sorted(os.listdir(target)) == ["a.txt", "b.txt", "notes.md"]
    assert os.listdir(tmp_path / "parent") == ["store"]  # no hidden sibling left


def test_failure_mid_save_leaves_the_old_directory(tmp_path: Path) -> None:
    target = tmp_path / "store"
    with DirectorySave(str(target), ["a.txt", "b.txt"]) as save:
        write_version(save.path, 1)
    with pytest.raises(RuntimeError, match="disk on fire"):
        with DirectorySave(str(target), ["a.txt", "b.txt"]) as save:
            (save.path / "a.txt").write_text("2\n")
            raise RuntimeError("disk on fire")
    assert versions(target) == {"1\n"}
    assert os.listdir(tmp_path) == ["store"]


def test_nested_save_writes_into_the_outer_temporary_directory(tmp_path: Path) -> None:
    target = tmp_path / "outer"
    with DirectorySave(str(target), ["inner", "config.json"]) as outer:
        (outer.path / "config.json").write_text("{}")
        assert inside_save_in_progress(str(outer.path / "inner"))
        with DirectorySave(str(outer.path / "inner"), ["a.txt", "b.txt"]) as inner:
            assert inner.nested and inner.path == outer.path / "inner"
            write_version(inner.path, 7)
        assert not target.exists()  # nothing is visible before the outer commit
    assert versions(target / "inner") == {"7\n"}
    assert not inside_save_in_progress(str(target / "inner"))


def test_explicit_abort_and_commit_finish_the_save_once(tmp_path: Path) -> None:
    save = DirectorySave(str(tmp_path / "x"), [])
    save.abort()
    save.abort()  # finished: nothing left to do
    with pytest.raises(ValueError, match="already been committed or aborted"):
        save.commit()
    assert os.listdir(tmp_path) == []
    dropped = DirectorySave(str(tmp_path / "y"), [])
    del dropped  # dropped without commit: its sibling goes with it
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args, error", [
    ((Path("x"), []), "Argument 'directory' has incorrect type (expected str, got PosixPath)"),
    (("x", ("a",)), "Argument 'owned' has incorrect type (expected list, got tuple)"),
    (("x", [1]), "Expected str, got int"),
])
def test_argument_types_are_refused_before_anything_is_made(tmp_path: Path, args: tuple, error: str,
                                                            monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        DirectorySave(*args)
    assert str(info.value) == error
    assert os.listdir(tmp_path) == []


def test_owned_name_with_a_slash_fails_the_commit_and_keeps_the_old_directory(tmp_path: Path) -> None:
    target = tmp_path / "store"
    with DirectorySave(str(target), ["a.txt", "b.txt"]) as save:
        write_version(save.path, 1)
    with pytest.raises(ValueError, match="not a single directory entry name"):
        with DirectorySave(str(target), ["../a.txt"]) as save:
            write_version(save.path, 2)
    assert versions(target) == {"1\n"}
    assert os.listdir(tmp_path) == ["store"]


KILLED_SAVER = textwrap.dedent("""
    import sys
    from nuvaro_engine._atomic_save import DirectorySave
    target, payload = sys.argv[1], "x" * 200_000
    version = 0
    print("ready", flush=True)
    while True:
        version += 1
        with DirectorySave(target, ["a.txt", "b.txt"]) as save:
            for name in ("a.txt", "b.txt"):
                with open(save.path / name, "w") as handle:
                    handle.write(f"{version}\\n{payload}")
""")


def test_save_killed_at_any_moment_leaves_old_or_new_never_a_mix(tmp_path: Path) -> None:
    target = tmp_path / "store"
    with DirectorySave(str(target), ["a.txt", "b.txt"]) as save:
        write_version(save.path, 0)
    for delay in (0.05, 0.11, 0.17, 0.23, 0.31):
        process = subprocess.Popen([sys.executable, "-c", KILLED_SAVER, str(target)], stdout=subprocess.PIPE)
        assert process.stdout is not None and process.stdout.readline() == b"ready\n"
        time.sleep(delay)
        process.send_signal(signal.SIGKILL)
        process.wait()
        first_lines = {(target / name).read_text().split("\n", 1)[0] for name in ("a.txt", "b.txt")}
        assert len(first_lines) == 1, first_lines
        assert sorted(os.listdir(target)) == ["a.txt", "b.txt"]
    # The next save sweeps what the killed ones left beside the target.
    with DirectorySave(str(target), ["a.txt", "b.txt"]) as save:
        write_version(save.path, 99)
    assert os.listdir(tmp_path) == ["store"] and versions(target) == {"99\n"}


# Killed by the kernel part-way through writing the index's files: a write past the
# file-size limit raises SIGXFSZ, which the interpreter ignores unless told otherwise.
KILLED_INDEX_SAVE = textwrap.dedent("""
    import resource, signal, sys
    import numpy as np
    from nuvaro_engine import NuvaroEngine
    index = NuvaroEngine()
    index.add([f"new-{i}" for i in range(2000)], np.random.default_rng(1).normal(size=(2000, 64)).astype(np.float32))
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))
    index.save(sys.argv[1])
""")


def test_an_index_save_killed_part_way_is_cleared_by_the_next_save_in_its_parent(tmp_path: Path) -> None:
    from nuvaro_engine import NuvaroEngine

    vectors = np.random.default_rng(0).normal(size=(50, 8)).astype(np.float32)
    index = NuvaroEngine()
    index.add([f"old-{i}" for i in range(50)], vectors)
    index.save(str(tmp_path / "store"))
    killed = subprocess.Popen([sys.executable, "-c", KILLED_INDEX_SAVE, str(tmp_path / "store")])
    assert killed.wait() == -signal.SIGXFSZ
    leftovers = [name for name in os.listdir(tmp_path) if name.startswith(f".store.saving-{killed.pid}-")]
    assert len(leftovers) == 1 and sorted(os.listdir(tmp_path)) == sorted(["store", *leftovers])
    assert NuvaroEngine.load(str(tmp_path / "store")).search(vectors[3], k=1)[0].id == "old-3"

    index.save(str(tmp_path / "other"))  # another index in the same parent
    assert sorted(os.listdir(tmp_path)) == ["other", "store"]
    assert NuvaroEngine.load(str(tmp_path / "store")).search(vectors[3], k=1)[0].id == "old-3"


def _open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.in_child
@pytest.mark.timeout(300)
@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors are counted in /proc/self/fd")
@pytest.mark.parametrize("kind", ["vector", "bm25", "keyword", "term-overlap", "hybrid", "streaming", "gated"])
def test_saves_interrupted_at_random_moments_leave_no_descriptor_open(kind: str, tmp_path: Path) -> None:
    # Each file a save writes through a temporary sibling (config.json and the other
    # settings files, nested saves' too) is owned by a file object from the call that
    # makes it, and a save's temporary directory is removed however early it fails: a
    # Ctrl-C at any moment leaves neither a descriptor open nor a directory behind.
    from test_gated_interrupts import make_bare, make_gated

    index = make_gated("hybrid") if kind == "gated" else make_bare(kind)
    base = Path("/dev/shm") if os.access("/dev/shm", os.W_OK) else tmp_path  # saves are many: fast ones
    target = Path(tempfile.mkdtemp(dir=base)) / "saved"
    started = time.perf_counter()
    for _ in range(5):
        index.save(str(target))
    lasts = (time.perf_counter() - started) / 5
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    random = np.random.default_rng(7)
    before = _open_descriptors()
    interrupted = 0
    try:
        for _ in range(5000):
            if interrupted == 600:
                break
            try:
                signal.setitimer(signal.ITIMER_REAL, float(random.uniform(1e-6, lasts)))
                index.save(str(target))
                time.sleep(lasts)  # the signal comes after a save that finished first
            except KeyboardInterrupt:
                interrupted += 1
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        left = os.listdir(target.parent)
    finally:
        signal.signal(signal.SIGALRM, previous)
        shutil.rmtree(target.parent, ignore_errors=True)
    assert interrupted == 600
    assert _open_descriptors() == before
    # Nor a temporary directory: each was removed as its save failed.
    assert left == ["saved"]
