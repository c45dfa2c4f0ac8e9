"""Importing the BM25 index leaves the application's logging as it was: bm25s sets its
own logger to DEBUG on import, and the import puts back what the application had. Each
case runs in a fresh interpreter, since bm25s sets the level only on its first import."""

from __future__ import annotations

import json
import logging
import subprocess
import sys
import textwrap

import pytest

# $PRESET runs before the import: the application's own setting of the "bm25s" logger.
CHILD = textwrap.dedent("""
    import io, json, logging, sys
    stream = io.StringIO()
    logging.basicConfig(level=logging.INFO, stream=stream, format="%(levelname)s:%(name)s:%(message)s")
    logger = logging.getLogger("bm25s")
    $PRESET
    before = [logger.level, [type(h).__name__ for h in logger.handlers], logger.propagate]
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    index = _RelevanceCore()
    index.fit(["the quick brown fox", "a lazy dog sleeps", "foxes and dogs"])
    index.add(["new"], ["a new text about foxes"])
    after = [logger.level, [type(h).__name__ for h in logger.handlers], logger.propagate]
    print(json.dumps({"before": before, "after": after, "log": stream.getvalue().splitlines()}))
""")


# The application's setting, and whether bm25s's debug lines then reach its INFO log.
@pytest.mark.parametrize("preset, debug_lines", [
    ("", False),
    ("logger.setLevel(logging.WARNING); logger.addHandler(logging.NullHandler()); logger.propagate = False", False),
    ("logger.setLevel(logging.DEBUG)", True),
])
def test_the_bm25s_logger_keeps_the_applications_settings(preset, debug_lines):
    done = subprocess.run([sys.executable, "-c", CHILD.replace("$PRESET", preset)], capture_output=True,
                          text=True, timeout=120, check=True)
    report = json.loads(done.stdout)
    assert report["after"] == report["before"]
    if not preset:
        assert report["after"] == [logging.NOTSET, [], True]
    assert any(line.startswith("DEBUG:bm25s:") for line in report["log"]) == debug_lines
