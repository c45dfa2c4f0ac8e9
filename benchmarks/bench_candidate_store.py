"""The candidate store at 1,000,000 documents beside plain SQLite doing the same work.

    .venv/bin/python benchmarks/bench_candidate_store.py [--docs 1000000]

Data: scalar `year` (25 values), `lang` (3), `score` (10 % NULL), `price` (uniform in
[0, 1), which sets the filter selectivities); multi-valued `tags` (3 of 50) and `cats`
(2 of 10); one role of 100 per document plus "public" on 10 %. Plain SQLite is the same
schema filled and queried by hand-written statements on a bare `sqlite3` connection.
Rewrites the block between the candidate-store markers of benchmarks/README.md.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import machine_info, machine_summary, markdown_table, replace_readme_block  # noqa: E402

from nuvaro_engine._candidate_store import _SCHEMA, CandidateStore  # noqa: E402
from nuvaro_engine._where_compile import compile_filter  # noqa: E402

BATCH = 10_000
SELECTIVITIES = (0.001, 0.01, 0.1, 0.5)
LANGS = ("en", "de", "fr")


def make_batch(start: int, count: int, rng: np.random.Generator) -> tuple[list[str], list[dict], list[str]]:
    ids = [f"doc{i}" for i in range(start, start + count)]
    years = rng.integers(2000, 2025, count)
    langs = rng.integers(0, 3, count)
    scores = rng.random(count)
    null_score = rng.random(count) < 0.1
    prices = rng.random(count)
    tags = np.argsort(rng.random((count, 50)), axis=1)[:, :3]
    cats = np.argsort(rng.random((count, 10)), axis=1)[:, :2]
    metas = [{
        "year": int(years[i]), "lang": LANGS[langs[i]], "score": None if null_score[i] else float(scores[i]),
        "price": float(prices[i]), "tags": [f"t{t}" for t in tags[i]], "cats": [f"c{c}" for c in cats[i]],
    } for i in range(count)]
    roles = [f"role{r}" for r in rng.integers(0, 100, count)]
    return ids, metas, roles


def grants_of(ids: list[str], roles: list[str], rng_public: np.ndarray) -> dict[str, list[str]]:
    by_role: dict[str, list[str]] = {}
    for doc_id, role, public in zip(ids, roles, rng_public):
        by_role.setdefault(role, []).append(doc_id)
        if public:
            by_role.setdefault("public", []).append(doc_id)
    return by_role


def fill_store(n: int, seed: int) -> tuple[CandidateStore, float, float]:
    """The store filled batch by batch: the seconds spent in `add` and in `grant` (one
    call per role of the batch, as the interface grants one set of roles per call)."""
    rng = np.random.default_rng(seed)
    store = CandidateStore()
    adding = granting = 0.0
    for start in range(0, n, BATCH):
        ids, metas, roles = make_batch(start, min(BATCH, n - start), rng)
        public = rng.random(len(ids)) < 0.1
        t = time.perf_counter()
        store.add(ids, metas)
        t_added = time.perf_counter()
        for role, role_ids in grants_of(ids, roles, public).items():
            store.grant(role_ids, [role])
        granting += time.perf_counter() - t_added
        adding += t_added - t
    return store, adding, granting


def fill_plain(n: int, seed: int) -> tuple[sqlite3.Connection, float, float]:
    """The same rows through plain executemany: one statement per table per batch; the
    seconds spent on ids and metadata, and on the role rows."""
    rng = np.random.default_rng(seed)
    conn = sqlite3.connect(":memory:")
    conn.executescript(_SCHEMA)
    for column in ("year", "lang", "score", "price"):
        conn.execute(f"ALTER TABLE metadata ADD COLUMN {column}")
    adding = granting = 0.0
    for start in range(0, n, BATCH):
        ids, metas, roles = make_batch(start, min(BATCH, n - start), rng)
        public = rng.random(len(ids)) < 0.1
        t = time.perf_counter()
        positions = range(start, start + len(ids))
        with conn:
            conn.executemany("INSERT INTO docs (position, id) VALUES (?, ?)", zip(positions, ids))
            conn.executemany("INSERT INTO metadata (position, year, lang, score, price) VALUES (?, ?, ?, ?, ?)",
                             [(p, m["year"], m["lang"], m["score"], m["price"]) for p, m in zip(positions, metas)])
            conn.executemany("INSERT INTO metadata_multi (position, key, value) VALUES (?, ?, ?)",
                             [(p, key, v) for p, m in zip(positions, metas) for key in ("tags", "cats")
                              for v in m[key]])
            t_added = time.perf_counter()
            conn.executemany("INSERT INTO doc_access (position, role) VALUES (?, ?)",
                             [(p, r) for p, r in zip(positions, roles)]
                             + [(p, "public") for p, pub in zip(positions, public) if pub])
        granting += time.perf_counter() - t_added
        adding += t_added - t
    return conn, adding, granting


def best(fn, repeat: int = 5) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def plain_positions(conn: sqlite3.Connection, sql: str, params: list) -> np.ndarray:
    rows = conn.execute(sql, params).fetchall()
    return np.fromiter((r[0] for r in rows), dtype=np.int64, count=len(rows))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--no-readme", action="store_true")
    args = parser.parse_args()
    n = args.docs
    table: list[list] = []

    print(f"filling {n:,} documents ...", file=sys.stderr, flush=True)
    plain, plain_add, plain_grant = fill_plain(n, args.seed)
    store, store_add, store_grant = fill_store(n, args.seed)
    assert store.size == n
    store_fill, plain_fill = store_add + store_grant, plain_add + plain_grant
    table.append(["bulk add, batches of 10k (docs/s)", n / store_fill, n / plain_fill,
                  f"{plain_fill / store_fill:.2f}× throughput", "≥ 0.8×"])
    table.append(["bulk add, part: ids and metadata by `add` (s)", store_add, plain_add,
                  f"{plain_add / store_add:.2f}× throughput", "–"])
    table.append(["bulk add, part: roles by `grant`, one call per role, 101 a batch (s)", store_grant, plain_grant,
                  f"{plain_grant / store_grant:.2f}× throughput; plain: one statement a batch", "–"])

    schema_s = best(lambda: store.schema(), 20)
    plain_schema_s = best(lambda: plain.execute("SELECT DISTINCT key FROM metadata_multi").fetchall(), 3)
    table.append(["schema() (ms)", schema_s * 1e3, plain_schema_s * 1e3, "SELECT DISTINCT beside", "≤ 1 ms"])

    scalar_columns, multi_keys = store.schema()
    for roles in (None, ["role7", "public"]):
        for selectivity in SELECTIVITIES:
            text = f"price < {selectivity}"

            def cold() -> np.ndarray:
                store._cache.clear()
                return store.positions(text, roles)

            condition = '(m."price" < ?)'
            sql = ("SELECT m.position FROM metadata m JOIN docs d ON d.position = m.position WHERE " + condition)
            params: list = [selectivity]
            if roles is not None:
                sql += " AND m.position IN (SELECT position FROM doc_access WHERE role IN (?,?))"
                params += roles
            sql += " ORDER BY m.position"

            def hand_written() -> np.ndarray:
                compile_filter(text, scalar_columns, multi_keys)
                return plain_positions(store._conn, sql, params)

            got = cold()
            assert np.array_equal(got, hand_written()), text
            cold_s, hand_s = best(cold), best(hand_written)
            label = f"cold positions, {selectivity:.1%} selected" + ("" if roles is None else ", 2 roles")
            table.append([label + f" ({got.size:,} rows, ms)", cold_s * 1e3, hand_s * 1e3,
                          f"{cold_s / hand_s:.2f}× hand-written", "≤ 1.1×"])

    store.positions("price < 0.1", ["role7", "public"])
    warm_s = best(lambda: store.positions("price < 0.1", ["role7", "public"]), 2000)
    table.append(["warm positions, cache hit (µs)", warm_s * 1e6, None, "", "≤ 10 µs + key"])

    directory = Path(tempfile.mkdtemp(prefix="bench_store_"))
    try:
        t = time.perf_counter()
        store.save(str(directory / "store"))
        save_s = time.perf_counter() - t
        size_mib = os.path.getsize(directory / "store" / "filter.db") / 2**20
        t = time.perf_counter()
        restored = CandidateStore.load(str(directory / "store"))
        load_s = time.perf_counter() - t
        plain_file = directory / "plain.db"
        t = time.perf_counter()
        destination = sqlite3.connect(str(plain_file))
        plain.backup(destination)
        destination.close()
        plain_save_s = time.perf_counter() - t
        assert restored.size == n
        del restored
    finally:
        shutil.rmtree(directory)
    table.append(["save (s)", save_s, plain_save_s, f"file {size_mib:,.0f} MiB", "measured"])
    table.append(["load, with schema checks (s)", load_s, None, "", "measured"])

    t = time.perf_counter()
    store.delete(["doc0"])
    store.compact()
    compact_s = time.perf_counter() - t
    assert store.size == n - 1 and store.ids[0] == "doc1"
    table.append(["delete position 0 + compact (s)", compact_s, None, "every row moves", "≤ 5 s"])

    summary = machine_summary(machine_info())
    text = (f"{summary}\n\nCommand: `.venv/bin/python benchmarks/bench_candidate_store.py --docs {n}`; "
            f"SQLite {sqlite3.sqlite_version}. Best of 5 unless noted (warm: best of 2000; the filling runs once).\n\n"
            + markdown_table(["measure", "CandidateStore", "plain SQLite", "ratio / note", "goal"], table))
    print(text)
    if not args.no_readme:
        readme = Path(__file__).resolve().parent / "README.md"
        if not replace_readme_block(readme, "<!-- candidate-store:start -->", "<!-- candidate-store:end -->", text):
            with readme.open("a") as handle:
                handle.write("\n## Candidate store\n\n`CandidateStore` (ids, metadata and roles in SQLite) "
                             "beside hand-written statements on a bare `sqlite3` connection over the same "
                             "schema and rows.\n\n<!-- candidate-store:start -->\n" + text
                             + "\n<!-- candidate-store:end -->\n")


if __name__ == "__main__":
    main()
