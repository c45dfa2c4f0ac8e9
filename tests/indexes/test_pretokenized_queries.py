"""Queries tokenised once and retrieved from several indexes: the BM25 index's
`_query_tokens` / `_search_raw_tokens` / `_tokenizer` and the hybrid's
`_retrieve_raw_tokens` answer exactly what `search_raw` and `_retrieve_raw` answer for
the same texts."""

import numpy as np
import pytest

from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

TEXTS = [f"doc{i} " + " ".join(["apple", "banana", "cherry", "grape", "lemon"][j] for j in range(i % 5 + 1))
         for i in range(30)]
# A stopword-only query and an empty one tokenise to no terms; "zzz" is in no document.
QUERIES = ["apple cherry", "the of", "", "doc7 lemon", "zzz", "banana banana grape"]


@pytest.fixture(scope="module")
def hybrid():
    rng = np.random.default_rng(3)
    vectors = rng.normal(size=(len(TEXTS), 8)).astype(np.float32)
    text, vector = _RelevanceCore(), _NuvaroCore()
    text.fit(TEXTS)
    vector.fit(vectors)
    return _VorlexCore(text_index=text, vector_index=vector, top_k=5), vectors


def same_bits(a, b):
    return all(np.asarray(x).dtype == np.asarray(y).dtype and np.asarray(x).tobytes() == np.asarray(y).tobytes()
               for x, y in zip(a, b, strict=True))


@pytest.mark.parametrize("candidates", [None, np.array([3, 7, 11, 20, 29], np.int64), np.array([], np.int64)])
@pytest.mark.parametrize("k", [1, 12, 30])
def test_bm25_tokens_retrieve_what_the_texts_retrieve(hybrid, k, candidates):
    text = hybrid[0].text_index
    tokens = text._query_tokens(QUERIES)
    assert len(tokens) == len(QUERIES) and all(isinstance(t, list) and t for t in tokens)
    kwargs = {} if candidates is None else {"candidates": candidates}
    assert same_bits(text._search_raw_tokens(tokens, k, **kwargs), text.search_raw(QUERIES, k, **kwargs))


@pytest.mark.parametrize("tokens", [
    ("apple",), [("apple",)], [[]], [["apple", 7]], [[b"apple"]], ["apple"],
])
def test_bm25_refuses_tokens_it_did_not_make(hybrid, tokens):
    with pytest.raises(TypeError, match="tokens must be a list of non-empty token lists"):
        hybrid[0].text_index._search_raw_tokens(tokens, 3)


def test_tokenizer_names_the_settings_tokens_depend_on():
    assert _RelevanceCore()._tokenizer == ("english", "english")
    assert _RelevanceCore(stopwords_lang=None, k1=2.0)._tokenizer == (None, "english")


@pytest.mark.parametrize("candidates", [None, np.array([0, 5, 9, 14, 22], np.int64)])
def test_hybrid_tokens_retrieve_what_the_texts_retrieve(hybrid, candidates):
    index, vectors = hybrid
    rows = vectors[[0, 5, 9, 14, 22, 3]]
    tokens = index.text_index._query_tokens(QUERIES)
    expected = index._retrieve_raw(QUERIES, rows, 4, False, candidates)
    assert same_bits(index._retrieve_raw_tokens(tokens, rows, 4, False, candidates), expected)
    with pytest.raises(ValueError, match="query_text holds 6 queries but query_vector holds 2"):
        index._retrieve_raw_tokens(tokens, rows[:2])
