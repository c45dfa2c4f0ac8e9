"""Filter chain: the exact-type helper's cost per checked call, and rendering, keying and
building chains of 1, 3, 10 and 100 terms.

The exact-type cost is the time of a decorated function minus the time of the same
function undecorated, called the same way (so it is the wrapper frame plus its type
tests). Every figure is the median over 15 runs of a timed loop, in CPU time of the
process, per call.

    .venv/bin/python benchmarks/bench_filter_chain.py            # prints and updates README.md
    .venv/bin/python benchmarks/bench_filter_chain.py --no-readme
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
import timeit
from pathlib import Path
from typing import Any, Callable, Iterable

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import BENCH_DIR, machine_info, machine_summary, markdown_table, replace_readme_block  # noqa: E402

from nuvaro_engine._exact_types import exact_types  # noqa: E402
from nuvaro_engine._where_chain import WhereChain  # noqa: E402

RUNS = 15
TERMS = (1, 3, 10, 100)
GOAL_RENDER_10_US = 20.0
GOAL_CHECK_NS = 1000.0


def per_call_seconds(fn: Callable[[], Any], number: int) -> float:
    timer = timeit.Timer(fn, timer=time.process_time)
    return statistics.median(t / number for t in timer.repeat(repeat=RUNS, number=number))


def plain_condition(column, op, values, multi=False):
    return column


@exact_types
def checked_condition(column: str, op: str, values: Iterable[object], multi: bool = False) -> str:
    return column


def plain_limit(n):
    return n


@exact_types
def checked_limit(n: int) -> int:
    return n


class Builder:
    def where_in(self, column, values):
        return self

    @exact_types
    def checked_where_in(self, column: str, values: list) -> Builder:
        return self


def exact_type_rows() -> list[list[Any]]:
    builder = Builder()
    values = ["a", "b"]
    cases = [
        ("function (str, str, any, bool)", lambda: plain_condition("a", "=", values, True),
         lambda: checked_condition("a", "=", values, True)),
        ("method (str, list)", lambda: builder.where_in("id", values),
         lambda: builder.checked_where_in("id", values)),
        ("int given an int", lambda: plain_limit(10), lambda: checked_limit(10)),
        ("int given a float (converted)", lambda: plain_limit(2.9), lambda: checked_limit(2.9)),
    ]
    rows = []
    for name, plain, checked in cases:
        base = per_call_seconds(plain, 200_000)
        with_checks = per_call_seconds(checked, 200_000)
        rows.append([name, base * 1e9, with_checks * 1e9, (with_checks - base) * 1e9])
    return rows


def chain_of(terms: int) -> WhereChain:
    """A chain mixing the condition kinds: scalar comparisons, IN, LIKE, multi-valued keys."""
    chain = WhereChain()
    for i in range(terms):
        kind = i % 4
        if kind == 0:
            chain = chain.where(f"c{i}", ">=", i)
        elif kind == 1:
            chain = chain.where_any("tags", "IN", ["ml", "ai", str(i)])
        elif kind == 2:
            chain = chain.where_like(f"c{i}", f"%{i}%")
        else:
            chain = chain | WhereChain().where("id", "=", str(i))
    return chain


def chain_rows() -> list[list[Any]]:
    rows = []
    for terms in TERMS:
        chain = chain_of(terms)
        number = max(200, 20_000 // terms)
        rows.append([terms, per_call_seconds(chain.to_sql, number) * 1e6,
                     per_call_seconds(chain.cache_key, number) * 1e6,
                     per_call_seconds(lambda: chain_of(terms), number) * 1e6])
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-readme", action="store_true", help="print only; leave README.md unchanged")
    args = parser.parse_args()

    checks = exact_type_rows()
    chains = chain_rows()
    render_10 = next(row[1] for row in chains if row[0] == 10)
    worst_check = max(row[3] for row in checks)
    text = "\n".join([
        machine_summary(machine_info()),
        "",
        "Exact-type helper, ns per call (CPU time, median of 15 runs):",
        "",
        markdown_table(["call", "undecorated", "checked", "cost of the checks"], checks),
        "",
        "Chains, µs per call (CPU time, median of 15 runs):",
        "",
        markdown_table(["terms", "to_sql", "cache_key", "build"], chains),
        "",
        f"- Goal: exact-type checks ≤ {GOAL_CHECK_NS:.0f} ns per call: worst {worst_check:.0f} ns "
        f"({'met' if worst_check <= GOAL_CHECK_NS else 'missed'}).",
        f"- Goal: rendering a 10-term chain ≤ {GOAL_RENDER_10_US:.0f} µs: {render_10:.1f} µs "
        f"({'met' if render_10 <= GOAL_RENDER_10_US else 'missed'}).",
    ])
    print(text)
    if not args.no_readme:
        replace_readme_block(BENCH_DIR / "README.md", "<!-- filter-chain:start -->", "<!-- filter-chain:end -->", text)


if __name__ == "__main__":
    main()
