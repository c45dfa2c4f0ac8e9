"""Imports bm25s and leaves the application's logging as it found it.

bm25s sets its own logger ("bm25s") to DEBUG when it is imported, so an application
logging at INFO got one debug line from it at every change of a BM25 index. What the
application had for that logger (nothing, or a configuration of its own) is put back
once bm25s is in.
"""

from __future__ import annotations

import importlib
import logging
from types import ModuleType

BM25S_LOGGER = "bm25s"


def import_bm25s() -> ModuleType:
    """bm25s, imported with the "bm25s" logger's level, handlers and propagation as they
    were before (a later import finds it loaded and changes nothing)."""
    logger = logging.getLogger(BM25S_LOGGER)
    level, handlers, propagate = logger.level, list(logger.handlers), logger.propagate
    try:
        return importlib.import_module("bm25s")
    finally:
        if logger.level != level:
            logger.setLevel(level)  # also clears the cached effective levels
        if logger.handlers != handlers:
            logger.handlers[:] = handlers
        logger.propagate = propagate
