"""The candidate store at 1,000,000 documents beside plain SQLite doing the same work.

    taskset -c 2 env OMP_NUM_THREADS=1 .venv/bin/python benchmarks/bench_candidate_store.py [--docs 1000000]
        [--parts bulk,live]

Part `bulk`. Data: scalar `year` (25 values), `lang` (3), `score` (10 % NULL), `price`
(uniform in [0, 1), which sets the filter selectivities); multi-valued `tags` (3 of 50)
and `cats` (2 of 10); one role of 100 per document plus "public" on 10 %. Plain SQLite is
the same schema filled and queried by hand-written statements on a bare `sqlite3`
connection. Rewrites the block between the candidate-store markers of
benchmarks/README.md.

Part `live`: a store that keeps taking documents while it is searched. Data: scalar
`year` (25 values) and `kind` (k0 to k9, and "rare" on one document in 10,000); role
"public" on 90 % of the documents, "staff" on the rest. Cold role and filter answers,
the first search of five cached filters after one `add` + `grant`, the cost of
`add` of 10,000 documents, and what an index on each scalar column would cost and
gain (measured on a copy of the store's database). Rewrites the block between the
candidate-store-live markers.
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

from nuvaro_engine._candidate_store import _SCHEMA, CandidateStore, _selected_positions  # noqa: E402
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


# ------------------------------------------------------------------ part `live`

KINDS = tuple(f"k{i}" for i in range(10))
LIVE_FILTERS = (  # (label, filter maker, roles): the five cached questions of a live index
    ("kind = 'k7', staff", lambda s: "kind = 'k7'", ["staff"]),
    ("year >= 2020 AND kind IN ('k1','k2'), public", lambda s: "year >= 2020 AND kind IN ('k1','k2')", ["public"]),
    ("{'kind': 'rare'} (dict), public + staff", lambda s: {"kind": "rare"}, ["public", "staff"]),
    ("where('year', '<', 2003) (chain), public", lambda s: s.where("year", "<", 2003), ["public"]),
    ("roles only, public", lambda s: None, ["public"]),
)


def make_live_batch(start: int, count: int, rng: np.random.Generator) -> tuple[list[str], list[dict], np.ndarray]:
    ids = [f"doc{i}" for i in range(start, start + count)]
    years = rng.integers(2000, 2025, count)
    kinds = rng.integers(0, 10, count)
    metas = [{"year": int(years[i]), "kind": "rare" if (start + i) % 10_000 == 5_000 else KINDS[kinds[i]]}
             for i in range(count)]
    public = rng.random(count) < 0.9
    return ids, metas, public


def add_live_batch(store: CandidateStore, ids: list[str], metas: list[dict], public: np.ndarray) -> None:
    store.add(ids, metas)
    store.grant([doc_id for doc_id, p in zip(ids, public) if p], ["public"])
    store.grant([doc_id for doc_id, p in zip(ids, public) if not p], ["staff"])


def cold(store: CandidateStore, filter, roles, repeat: int = 3) -> tuple[float, np.ndarray]:
    """Best seconds of `positions` with the cache emptied before each call."""
    times = []
    for _ in range(repeat):
        store._guard.memory.cache.clear()
        t = time.perf_counter()
        got = store.positions(filter, roles)
        times.append(time.perf_counter() - t)
    return min(times), got


def index_study(store: CandidateStore, n: int, rng: np.random.Generator) -> list[list]:
    """An index on each scalar column, measured on two copies of the store's database:
    its memory, what it adds to an insert of 10,000 documents (the same inserts into both
    copies) and what it gains for rare and common values; then what it adds to the
    store's own `add`."""
    rows: list[list] = []
    copies = {}
    for indexed in (False, True):
        conn = sqlite3.connect(":memory:")
        store._guard.conn.backup(conn)
        if indexed:
            t = time.perf_counter()
            conn.execute('CREATE INDEX bench_year ON metadata("year")')
            conn.execute('CREATE INDEX bench_kind ON metadata("kind")')
            conn.commit()
            rows.append(["build both indexes over the store (s)", None, time.perf_counter() - t, ""])
        copies[indexed] = conn
    pages = {k: c.execute("PRAGMA page_count").fetchone()[0] * c.execute("PRAGMA page_size").fetchone()[0]
             for k, c in copies.items()}
    rows.append(["database in memory (MiB)", pages[False] / 2**20, pages[True] / 2**20,
                 f"+{(pages[True] - pages[False]) / 2**20:.1f} MiB"])
    for label, where, params in (
            ("kind = 'rare'", '(m."kind" = ?)', ["rare"]),
            ("kind = 'k7'", '(m."kind" = ?)', ["k7"]),
            ("year = 2010", '(m."year" = ?)', [2010]),
            ("year >= 2020 AND kind IN ('k1','k2')", '((m."year" >= ?) AND (m."kind" IN (?, ?)))', [2020, "k1", "k2"]),
            ("year >= 2020", '(m."year" >= ?)', [2020])):
        sql = f"SELECT m.position FROM metadata m WHERE {where} ORDER BY m.position"
        got = {}
        for indexed, conn in copies.items():
            got[indexed] = (best(lambda: _selected_positions(conn, sql, params), 3),
                            len(_selected_positions(conn, sql, params)))
        rows.append([f"{label} ({got[False][1]:,} rows, ms)", got[False][0] * 1e3, got[True][0] * 1e3,
                     f"{got[False][0] / got[True][0]:.2f}× with the index"])
    ids, metas, _ = make_live_batch(n + 10_000_000, 10_000, rng)
    base = n + 10_000_000
    spent = {}
    for indexed, conn in copies.items():
        t = time.perf_counter()
        with conn:
            conn.executemany("INSERT INTO docs (position, id) VALUES (?, ?)",
                             zip(range(base, base + len(ids)), ids))
            conn.executemany('INSERT INTO metadata (position, "year", "kind") VALUES (?, ?, ?)',
                             [(base + i, m["year"], m["kind"]) for i, m in enumerate(metas)])
        spent[indexed] = time.perf_counter() - t
    rows.append(["insert of 10,000 documents' ids and scalar metadata (ms)", spent[False] * 1e3,
                 spent[True] * 1e3, f"+{(spent[True] - spent[False]) * 1e3:.1f} ms"])
    for conn in copies.values():
        conn.close()
    # The same on the store itself: `add` + `grant` of 10,000 documents, five batches
    # before and five after the two indexes are made (the store is not used afterwards).
    spent_by_store = {}
    for indexed in (False, True):
        if indexed:
            store._guard.conn.execute('CREATE INDEX bench_year ON metadata("year")')
            store._guard.conn.execute('CREATE INDEX bench_kind ON metadata("kind")')
        times = []
        for i in range(5):
            batch = make_live_batch(n + 20_000_000 + (10 * indexed + i) * BATCH, BATCH, rng)
            t = time.perf_counter()
            add_live_batch(store, *batch)
            times.append(time.perf_counter() - t)
        spent_by_store[indexed] = float(np.median(times))
    rows.append(["store `add` + 2 `grant` of 10,000 documents (ms, median of 5)", spent_by_store[False] * 1e3,
                 spent_by_store[True] * 1e3, f"{spent_by_store[True] / spent_by_store[False]:.2f}× the time"])
    return rows


def run_live(n: int, seed: int) -> str:
    rng = np.random.default_rng(seed)
    store = CandidateStore()
    batch_times = []
    print(f"live: filling {n:,} documents ...", file=sys.stderr, flush=True)
    for start in range(0, n, BATCH):
        ids, metas, public = make_live_batch(start, min(BATCH, n - start), rng)
        t = time.perf_counter()
        add_live_batch(store, ids, metas, public)
        batch_times.append(time.perf_counter() - t)
    assert store.size == n
    table: list[list] = []
    last = batch_times[-10:]
    table.append(["`add` + 2 `grant` of 10,000 documents, last 10 batches (ms, median)",
                  float(np.median(last)) * 1e3, f"whole fill {sum(batch_times):.1f} s", "no slower than before"])

    for roles in (["public"], ["staff"], ["public", "staff"]):
        spent, got = cold(store, None, roles)
        table.append([f"cold roles only {roles} ({got.size:,} rows, ms)", spent * 1e3, "", "≤ 10 ms"])
    cold_filters = [("kind = 'k7'", ["staff"]), ("kind = 'k7'", ["public"]),
                    ("year >= 2020 AND kind IN ('k1','k2')", ["public"]), ({"kind": "rare"}, ["public", "staff"]),
                    ("year < 2003", ["public"])]
    for filter, roles in cold_filters:
        plain_s, plain = cold(store, filter, None)
        spent, got = cold(store, filter, roles)
        table.append([f"cold {filter} with {roles} ({got.size:,} of {plain.size:,} rows, ms)", spent * 1e3,
                      f"{spent / plain_s:.2f}× the filter alone ({plain_s * 1e3:.1f} ms)", "≤ 1.1×"])

    questions = [(label, make(store), roles) for label, make, roles in LIVE_FILTERS]
    for _, filter, roles in questions:
        store.positions(filter, roles)
    writes = []
    firsts: list[list[float]] = [[] for _ in questions]
    for step in range(20):
        doc_id = f"live{step}"
        t = time.perf_counter()
        store.add([doc_id], [{"year": 2024, "kind": "k7" if step % 2 else "rare"}])
        store.grant([doc_id], ["public" if step % 3 else "staff"])
        writes.append(time.perf_counter() - t)
        for i, (_, filter, roles) in enumerate(questions):
            t = time.perf_counter()
            store.positions(filter, roles)
            firsts[i].append(time.perf_counter() - t)
    # The answers kept up with the writes: the same as computed afresh.
    for _, filter, roles in questions:
        kept = store.positions(filter, roles)
        store._guard.memory.cache.clear()
        assert np.array_equal(kept, store.positions(filter, roles))
    table.append(["one `add` + `grant` of a document (ms, median of 20)", float(np.median(writes)) * 1e3, "", ""])
    for (label, _, _), spent in zip(questions, firsts):
        table.append([f"first search after it: {label} (ms, median / max of 20)", float(np.median(spent)) * 1e3,
                      f"max {max(spent) * 1e3:.2f}", "≤ 5 ms"])
    warm = best(lambda: store.positions(questions[1][1], questions[1][2]), 2000)
    table.append(["cache hit (µs)", warm * 1e6, "", ""])

    def interrupted_then_asked() -> None:
        # What the first call after an interruption pays: the memory rebuilt from the
        # database (role sets read back, cache and log emptied), then the question.
        store._guard.memory.valid = False
        store.positions(None, ["public"])

    rebuild = best(interrupted_then_asked, 3)
    table.append(["first call after an interruption: memory rebuilt, then roles only ['public'] (ms)",
                  rebuild * 1e3, "best of 3", "measured"])

    print("live: index study ...", file=sys.stderr, flush=True)
    study = index_study(store, n, rng)
    summary = machine_summary(machine_info())
    return (f"{summary}\n\nCommand: `taskset -c 2 env OMP_NUM_THREADS=1 .venv/bin/python "
            f"benchmarks/bench_candidate_store.py --parts live --docs {n}`; SQLite {sqlite3.sqlite_version}. "
            "Cold: best of 3 with the cache emptied before each call.\n\n"
            + markdown_table(["measure", "CandidateStore", "note", "goal"], table)
            + "\n\nAn index on each scalar column (`year`, `kind`), on copies of the store's database; statements "
              "as the store runs them, best of 3:\n\n"
            + markdown_table(["measure", "no index", "indexes on year and kind", "note"], study))


def run_bulk(n: int, seed: int) -> str:
    table: list[list] = []

    print(f"filling {n:,} documents ...", file=sys.stderr, flush=True)
    plain, plain_add, plain_grant = fill_plain(n, seed)
    store, store_add, store_grant = fill_store(n, seed)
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
                store._guard.memory.cache.clear()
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
                return plain_positions(store._guard.conn, sql, params)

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
    return (f"{summary}\n\nCommand: `taskset -c 2 env OMP_NUM_THREADS=1 .venv/bin/python "
            f"benchmarks/bench_candidate_store.py --parts bulk --docs {n}`; "
            f"SQLite {sqlite3.sqlite_version}. Best of 5 unless noted (warm: best of 2000; the filling runs once).\n\n"
            + markdown_table(["measure", "CandidateStore", "plain SQLite", "ratio / note", "goal"], table))


def write_block(name: str, heading: str, text: str) -> None:
    readme = Path(__file__).resolve().parent / "README.md"
    start, end = f"<!-- {name}:start -->", f"<!-- {name}:end -->"
    if not replace_readme_block(readme, start, end, text):
        with readme.open("a") as handle:
            handle.write(f"\n{heading}\n\n{start}\n{text}\n{end}\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=1_000_000, metavar="N",
                        help="documents in the store and in plain SQLite (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=7,
                        help="seed of the generated metadata, roles and filters (default: %(default)s)")
    parser.add_argument("--parts", default="bulk,live", metavar="PARTS",
                        help="comma-separated parts to run: bulk (a filled store beside plain SQLite), "
                             "live (a store searched while it takes documents); default: %(default)s")
    parser.add_argument("--no-readme", action="store_true",
                        help="print the tables only; leave benchmarks/README.md as it is")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    if not parts or not parts <= {"bulk", "live"}:
        parser.error(f"--parts takes bulk, live or both, got {args.parts!r}")
    if "bulk" in parts:
        text = run_bulk(args.docs, args.seed)
        print(text)
        if not args.no_readme:
            write_block("candidate-store", "## Candidate store\n\n`CandidateStore` (ids, metadata and roles in "
                        "SQLite) beside hand-written statements on a bare `sqlite3` connection over the same schema "
                        "and rows.", text)
    if "live" in parts:
        text = run_live(args.docs, args.seed)
        print(text)
        if not args.no_readme:
            write_block("candidate-store-live", "### A store that keeps taking documents", text)

if __name__ == "__main__":
    main()
