"""The filter language: what compiling, converting and rendering a filter costs.

Per filter size (1, 3, 10 and 100 terms, AND-ed, of the kinds a caller writes: ranges,
equalities, IN lists, LIKE, multi-valued membership, IS NOT NULL), the median of:
- `compile_filter` on the SQL text, and apart its two stages: sqlglot's parse
  (`parse_filter`) and the allowlist translation (`_Translator.build`) of a parsed tree;
- the dictionary form: `dict_to_condition`, and `compile_filter` on the dictionary;
- rendering a fluent chain of the same terms (`WhereChain.to_sql`) and its `cache_key`;
and the per-call cost of the exact-type helper (`exact_types`) on a function with three
checked parameters, against the same function undecorated.

    .venv/bin/python benchmarks/bench_filters.py            # table into benchmarks/README.md
    .venv/bin/python benchmarks/bench_filters.py --no-readme
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path
from statistics import median
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (BENCH_DIR, fmt, log, machine_info, machine_summary, markdown_table,  # noqa: E402
                    package_versions, replace_readme_block)

SIZES = (1, 3, 10, 100)
SCALAR = {"year", "lang", "score", "genre", "author"}
MULTI = {"tags"}


def term(index: int) -> tuple[str, dict[str, Any], Any]:
    """The index-th term as SQL text, as a dictionary entry and as a one-term chain."""
    from nuvaro_engine._where_chain import WhereChain

    start, value = WhereChain(), index % 7
    kinds = [
        (f"year >= {2000 + value}", {"year": {"$gte": 2000 + value}}, lambda: start.where("year", ">=", 2000 + value)),
        (f"lang = 'l{value}'", {"lang": f"l{value}"}, lambda: start.where("lang", "=", f"l{value}")),
        (f"'t{value}' IN tags", {"tags": {"$contains": f"t{value}"}}, lambda: start.where_any("tags", "=", f"t{value}")),
        (f"genre IN ('a{value}', 'b{value}', 'c{value}')", {"genre": {"$in": [f"a{value}", f"b{value}", f"c{value}"]}},
         lambda: start.where("genre", "IN", [f"a{value}", f"b{value}", f"c{value}"])),
        (f"author LIKE 'x{value}%'", {"author": {"$like": f"x{value}%"}}, lambda: start.where_like("author", f"x{value}%")),
        ("score IS NOT NULL", {"score": {"$exists": True}}, lambda: ~start.where_null("score")),
        (f"score < {value}.5", {"score": {"$lt": value + 0.5}}, lambda: start.where("score", "<", value + 0.5)),
    ]
    text, entry, chain = kinds[index % len(kinds)]
    return text, entry, chain()


def workload(size: int) -> tuple[str, dict[str, Any], Any]:
    texts, entries, chains = zip(*(term(index) for index in range(size)))
    filter = entries[0] if size == 1 else {"$and": list(entries)}
    return " AND ".join(texts), filter, chains[0].and_(*chains[1:])


def p50(fn: Callable[[], Any], seconds: float) -> float:
    """Median seconds per call over calls made for about `seconds` (at least 50), each
    timed on its own; a warm-up call first."""
    fn()
    times = []
    deadline = time.perf_counter() + seconds
    while len(times) < 50 or time.perf_counter() < deadline:
        start = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - start)
    return median(times) * 1e-9


def per_call(fn: Callable[[], Any], loops: int = 200_000, repeats: int = 7) -> float:
    """Best-of-`repeats` seconds per call of a loop of `loops` calls (for sub-µs calls)."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        best = min(best, time.perf_counter() - start)
    return best / loops


def helper_cost() -> tuple[float, float]:
    from nuvaro_engine._exact_types import exact_types

    def plain(column: str, values: set[str], filter: dict[str, Any]) -> None:
        return None

    checked = exact_types(plain)
    values, filter = {"a"}, {"a": 1}
    bare = per_call(lambda: plain("x", values, filter))
    wrapped = per_call(lambda: checked("x", values, filter))
    return bare, wrapped


def measure(seconds: float) -> dict[str, Any]:
    from nuvaro_engine._where_compile import _Translator, compile_filter, dict_to_condition, parse_filter

    rows = {}
    for size in SIZES:
        text, filter, chain = workload(size)
        tree = parse_filter(text)
        rows[size] = {
            "compile_text": p50(lambda: compile_filter(text, SCALAR, MULTI), seconds),
            "parse": p50(lambda: parse_filter(text), seconds),
            "translate": p50(lambda: _Translator(SCALAR, MULTI).build(tree), seconds),
            "dict_to_condition": p50(lambda: dict_to_condition(filter), seconds),
            "compile_dict": p50(lambda: compile_filter(filter, SCALAR, MULTI), seconds),
            "to_sql": p50(chain.to_sql, seconds),
            "cache_key": p50(chain.cache_key, seconds),
        }
        log(f"{size} terms: " + ", ".join(f"{k} {v * 1e6:.1f} µs" for k, v in rows[size].items()))
    bare, wrapped = helper_cost()
    return {"rows": rows, "helper": {"bare": bare, "checked": wrapped}}


def us(seconds: float) -> str:
    return f"{fmt(seconds * 1e6)} µs"


def report(result: dict[str, Any], machine: dict[str, Any], versions: dict[str, Any]) -> str:
    rows = result["rows"]
    table = markdown_table(
        ["terms", "`compile_filter` (text)", "parse (sqlglot)", "translate", "`dict_to_condition`",
         "`compile_filter` (dict)", "chain `to_sql`", "chain `cache_key`"],
        [[size, us(r["compile_text"]), us(r["parse"]), us(r["translate"]), us(r["dict_to_condition"]),
          us(r["compile_dict"]), us(r["to_sql"]), us(r["cache_key"])] for size, r in rows.items()])
    helper = result["helper"]
    ten = rows[10]
    goals = [
        f"`compile_filter` ≤ 1 ms for 10 terms, parse included: {us(ten['compile_text'])} "
        f"({'met' if ten['compile_text'] <= 1e-3 else 'missed'}).",
        f"rendering a 10-term chain ≤ 20 µs: {us(ten['to_sql'])} ({'met' if ten['to_sql'] <= 20e-6 else 'missed'}).",
        f"exact-type helper ≤ 1 µs per checked call: {us(helper['checked'] - helper['bare'])} over the bare call "
        f"({us(helper['checked'])} against {us(helper['bare'])}; three checked parameters; "
        f"{'met' if helper['checked'] - helper['bare'] <= 1e-6 else 'missed'}).",
    ]
    return "\n".join([
        "Medians of single calls. Schema: five scalar columns and one multi-valued key; the terms cycle through "
        "a range, an equality, a multi-valued membership, a three-value IN, a LIKE, IS NOT NULL and a float "
        "comparison, joined by AND (the dictionary form puts them in one `$and`).",
        "",
        table,
        "",
        "### Goals",
        "",
        *[f"- {line}" for line in goals],
        "",
        f"sqlglot {versions.get('sqlglot')}. {machine_summary(machine)} Load average (1 min) "
        f"{machine['load'][0]:.1f} before and {machine['load'][1]:.1f} after the run: other jobs shared the machine "
        "when it is above 1.",
    ])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=0.5, help="time spent per measured call kind and size")
    ap.add_argument("--no-readme", action="store_true", help="print the table without writing the README block")
    args = ap.parse_args()
    before = os.getloadavg()[0]
    result = measure(args.seconds)
    machine = machine_info()
    machine["load"] = (before, os.getloadavg()[0])
    text = report(result, machine, package_versions(["sqlglot"]))
    print(text)
    if not args.no_readme:
        replace_readme_block(BENCH_DIR / "README.md", "<!-- filters:start -->", "<!-- filters:end -->", text)


if __name__ == "__main__":
    main()
