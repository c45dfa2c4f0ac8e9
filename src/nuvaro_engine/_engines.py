"""Public index classes."""

from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore


class NuvaroEngine(_NuvaroCore):
    """Two-stage vector index: a Hamming coarse stage proposes candidate rows and an
    8-bit quantised copy of every vector reranks them by exact squared L2 distance.

    ``NuvaroEngine(n_candidates=None)``; ``fit``, ``add``, ``update``, ``delete``,
    ``search``, ``search_raw``, ``save`` and ``NuvaroEngine.load``.
    """
