"""The public hybrid index class (kept apart from the vector index's, so that importing
one does not load the other's dependencies)."""

from nuvaro_engine.indexes._vorlex_impl import _VorlexCore


class VorlexIndex(_VorlexCore):
    """Hybrid cascade index: a text index searches first, the vector index scores only
    the text hits, and the two ranked lists are fused by reciprocal rank fusion.

    ``VorlexIndex(text_index=None, vector_index=None, fusion=None, text_k=None,
    vector_k=None, top_k=100, alpha_text=0.1, alpha_vector=1.0,
    speed_preference="balanced")``; ``fit``, ``add``, ``update``, ``delete``, ``search``,
    ``save`` and ``VorlexIndex.load``.
    """
