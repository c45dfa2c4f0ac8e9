"""Records handed out by searches, the tuner and the quantisation export."""

from __future__ import annotations

from typing import Any, NamedTuple, Optional


class SearchResult(NamedTuple):
    """One hit: its 0-based place in the list, the document id and the score.

    A named tuple: immutable, and cheap to build by the thousand in a search.
    """

    rank: int
    id: str
    score: float


class PredictionResult(NamedTuple):
    """A tuner's answer: per-side search depths and the recall it expects.

    ``expected_recall`` is None when the model cannot vouch for the corpus size. A named
    tuple: immutable, so one cached answer can be handed to every caller, and cheap to
    build on every uncached prediction.
    """

    text_k: int
    vector_k: int
    top_k: int
    expected_recall: Optional[float]


class _Parameters:
    """The trained quantisation of a vector index.

    The fields return the very arrays that were stored (no copies), so an index fitted
    with another index's parameters quantises exactly as that index does.
    """

    __slots__ = ("_boundaries", "_fit_values")

    def __init__(self, *, boundaries: Any, fit_values: Any) -> None:
        self._boundaries = boundaries
        self._fit_values = fit_values

    @property
    def boundaries(self) -> Any:
        return self._boundaries

    @property
    def fit_values(self) -> Any:
        return self._fit_values

    def __repr__(self) -> str:
        shape = getattr(self._boundaries, "shape", None)
        return f"_Parameters(boundaries shape={shape})"
