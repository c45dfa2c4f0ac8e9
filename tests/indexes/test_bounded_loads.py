"""Every load reads only regular files, each within a bound that fits its role: a saved
directory whose file is a link to /dev/zero, a FIFO, a directory or a huge sparse file is refused with
a ValueError naming that file, at once and without taking memory. The loads run in a
subprocess whose address space is capped, so a reader without a bound fails there (or
is killed by the timeout) instead of taking the machine's memory."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from nuvaro_engine._registry import _ENGINE_REGISTRY

TERABYTE = 1 << 40
MEMORY_CAP = 4 << 30

# (index type, file the load reads): settings, id lists, corpus files and arrays of every
# index, the parts of the composites, and the BM25 model files the BM25 package reads.
READ_FILES = [
    ("nuvaro", "index_meta.json"),
    ("nuvaro", "coreindex/meta.json"),
    ("nuvaro", "ids.json"),
    ("nuvaro", "coreindex/codes.npy"),
    ("nuvaro", "bytes/matrix.npy"),
    ("nuvaro", "bytes/boundaries.npy"),
    ("relevance", "relevance_meta.json"),
    ("relevance", "corpus.json"),
    ("relevance", "relevance_model/params.index.json"),
    ("relevance", "relevance_model/vocab.index.json"),
    ("relevance", "relevance_model/data.csc.index.npy"),
    ("relevance", "relevance_model/indices.csc.index.npy"),
    ("relevance", "relevance_model/indptr.csc.index.npy"),
    ("vorlex", "config.json"),
    ("vorlex", "text/relevance_meta.json"),
    ("vorlex", "text/relevance_model/params.index.json"),
    ("vorlex", "vector/coreindex/meta.json"),
    ("streaming_hybrid", "config.json"),
    ("streaming_hybrid", "all_bytes.npy"),
    ("streaming_hybrid", "shard_0000/vector/ids.json"),
    ("filtered", "config.json"),
    ("filtered", "inner/ids.json"),
    ("lookup", "config.json"),
    ("lookup", "vocab.json"),
    ("lookup", "indptr.npy"),
    ("term_overlap", "config.json"),
    ("term_overlap", "vocab.json"),
    ("term_overlap", "ids.json"),
    ("term_overlap", "indices.npy"),
]
DAMAGE = ["link to /dev/zero", "fifo", "directory", "sparse terabyte"]
# Arrays whose size nothing declares before they are read: their header is checked
# against the file, so a sparse terabyte is refused at allocation (MemoryError), not read.
UNDECLARED_ARRAYS = {("relevance", "relevance_model/data.csc.index.npy"),
                     ("relevance", "relevance_model/indices.csc.index.npy"),
                     ("relevance", "relevance_model/indptr.csc.index.npy"), ("streaming_hybrid", "all_bytes.npy"),
                     ("lookup", "indptr.npy"), ("term_overlap", "indices.npy")}

LOADER = textwrap.dedent("""
    import json, os, resource, sys
    # AddressSanitizer reserves terabytes of address space for its shadow memory, so under
    # it the cap cannot be set; its allocator then answers a huge request with MemoryError.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
    from nuvaro_engine._registry import _ENGINE_REGISTRY, load_engine_from_directory
    outcomes = {{}}
    for key, (kind, directory) in json.loads(sys.argv[1]).items():
        try:
            if kind == "registry":
                load_engine_from_directory(directory)
            else:
                _ENGINE_REGISTRY[kind].load(directory)
            outcomes[key] = ["loaded", ""]
        except BaseException as error:
            outcomes[key] = [type(error).__name__, str(error)]
    print(json.dumps(outcomes))
""").format(cap=MEMORY_CAP)


def save_every_index(root: Path) -> None:
    rng = np.random.default_rng(3)
    texts = [f"doc {i} apple banana {'cherry' if i % 2 else 'grape'} word{i}" for i in range(40)]
    vectors = rng.standard_normal((40, 8)).astype(np.float32)
    for kind, cls in _ENGINE_REGISTRY.items():
        index = cls(_ENGINE_REGISTRY["nuvaro"]()) if kind == "filtered" else cls()
        if kind in ("nuvaro", "filtered"):
            index.add([f"id-{i}" for i in range(40)], vectors)
        elif kind == "vorlex":
            index.fit(texts, vectors)
        elif kind == "streaming_hybrid":
            index.add_batch(texts, vectors)
        elif kind == "term_overlap":
            index.add([f"t{i}" for i in range(40)], texts)
        else:
            index.fit(texts)
        index.save(str(root / kind))


def damage(path: Path, how: str) -> None:
    array = path.suffix == ".npy"
    header = None
    if array:
        saved = np.load(path, allow_pickle=False)
        header = (saved.dtype, saved.shape[1:] if saved.ndim > 1 else ())
    path.unlink()
    if how == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    elif how == "fifo":
        os.mkfifo(path)
    elif how == "directory":
        path.mkdir()
    elif array:
        # A header that declares a terabyte of rows, in a sparse file that holds them.
        dtype, rest = header
        rows = TERABYTE // (dtype.itemsize * int(np.prod(rest, dtype=np.int64)))
        with open(path, "wb") as handle:
            np.lib.format.write_array_header_1_0(
                handle, {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False,
                         "shape": (rows, *rest)})
        os.truncate(path, TERABYTE + 4096)
    else:
        path.write_bytes(b"")
        os.truncate(path, TERABYTE)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every (file, damage) case loaded once, all in one capped subprocess."""
    root = tmp_path_factory.mktemp("bounded")
    save_every_index(root / "clean")
    cases = {}
    for kind, relative in READ_FILES:
        for how in DAMAGE:
            key = f"{kind}:{relative}:{how}"
            target = root / f"case{len(cases)}"
            shutil.copytree(root / "clean" / kind, target)
            damage(target / relative, how)
            cases[key] = (kind, str(target))
    for how in DAMAGE:  # the registry reads config.json before it knows the index type
        target = root / f"registry-{len(cases)}"
        shutil.copytree(root / "clean" / "nuvaro", target)
        damage(target / "config.json", how)
        cases[f"registry:config.json:{how}"] = ("registry", str(target))
    cases["nuvaro:undamaged:"] = ("nuvaro", str(root / "clean" / "nuvaro"))
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    run = subprocess.run([sys.executable, "-c", LOADER, json.dumps(cases)], capture_output=True, text=True,
                         timeout=300, env=env)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


def test_the_capped_loader_loads_an_undamaged_index(outcomes):
    assert outcomes["nuvaro:undamaged:"] == ["loaded", ""]


@pytest.mark.parametrize("how", DAMAGE)
@pytest.mark.parametrize("kind, relative", READ_FILES + [("registry", "config.json")])
def test_a_damaged_file_is_refused_unread_and_named(outcomes, kind, relative, how):
    error, message = outcomes[f"{kind}:{relative}:{how}"]
    if how == "sparse terabyte" and (kind, relative) in UNDECLARED_ARRAYS:
        assert error in ("ValueError", "MemoryError"), message
        return
    assert error == "ValueError", message
    assert Path(relative).name in message
    assert "not a regular file" in message if how != "sparse terabyte" else "not a regular file" not in message
