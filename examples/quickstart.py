"""Quick start.

1. A two-stage vector index on deterministic data: fits an index, searches one query and
   a batch, restricts a search to candidates, updates and deletes a row, saves, reloads
   and searches again.
2. A hybrid index on a small sample that ships with the project (examples/data: the food
   nouns of WordNet 3.0 with precomputed all-MiniLM-L6-v2 embeddings, and a few queries
   with theirs): text-only, vector-only and hybrid results side by side, then a save and
   a reload.
3. The same hybrid index behind a candidate store: every entry carries its broader
   WordNet category as metadata, alcoholic drinks are granted to adults only, and one
   search is restricted by a filter on the category and by the role "all ages".
"""

import tempfile
from pathlib import Path

import numpy as np

from nuvaro_engine import NuvaroEngine, VorlexIndex
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.kernels import _batching

SAMPLE = Path(__file__).resolve().parent / "data" / "wordnet_food.npz"
SHOWN = 5


def vector_index() -> None:
    rng = np.random.default_rng(2026)
    centres = rng.normal(size=(16, 64)).astype(np.float32)
    labels = rng.integers(0, 16, 5000)
    vectors = (centres[labels] + 0.3 * rng.normal(size=(5000, 64))).astype(np.float32)
    ids = [f"doc-{i}" for i in range(len(vectors))]

    index = NuvaroEngine()
    index.add(ids, vectors)
    print(f"indexed {index.size} vectors of dimension {vectors.shape[1]}")

    query = vectors[42] + np.float32(0.01)
    print("one query:", [(hit.id, round(hit.score, 3)) for hit in index.search(query, 3)])

    batch = index.search(vectors[:3], 2)
    for row, hits in enumerate(batch):
        print(f"batch query {row}:", [(hit.id, round(hit.score, 3)) for hit in hits])

    allowed = [7, 42, 99, 1234]
    print("restricted:", [hit.id for hit in index.search(query, 3, candidates=allowed)])

    index.update(["doc-7"], vectors[42])
    print("after update, doc-7 ranks:", [hit.id for hit in index.search(query, 3)])
    index.delete(["doc-42"])
    print("after delete:", [hit.id for hit in index.search(query, 3)], f"({index.size} rows)")

    with tempfile.TemporaryDirectory() as directory:
        index.save(directory)
        reopened = NuvaroEngine.load(directory)
        same = reopened.search(query, 3) == index.search(query, 3)
        print(f"saved and reloaded: {reopened.size} rows, same results: {same}")

    width = _batching.resolve_batch_size(20000, 4096)
    print(f"a batch of 20000 queries would run in chunks of {width}")


def side_by_side(columns: dict[str, list]) -> None:
    """Prints result lists as columns, one hit per line."""
    width = 30
    print("  " + "".join(f"{title:<{width}}" for title in columns))
    for row in range(SHOWN):
        cells = [hits[row].id if row < len(hits) else "" for hits in columns.values()]
        print("  " + "".join(f"{cell[:width - 2]:<{width}}" for cell in cells))


def hybrid_index() -> None:
    with np.load(SAMPLE, allow_pickle=False) as sample:
        ids, texts = sample["ids"].tolist(), sample["texts"].tolist()
        vectors = sample["vectors"].astype(np.float32)
        query_texts = sample["query_texts"].tolist()
        query_vectors = sample["query_vectors"].astype(np.float32)

    # BM25 over the texts first; the vector index then ranks only the text hits, and the
    # two lists are fused by reciprocal rank fusion.
    index = VorlexIndex()
    index.add(ids, texts, vectors)
    # Two of MiniLM's dimensions round to zero in every row as float16: the sample leaves
    # them out (tools/make_quickstart_sample.py), which changes no distance.
    print(f"\nhybrid index over {index.size} WordNet food nouns (texts and {vectors.shape[1]}-d embeddings:"
          f" all-MiniLM-L6-v2's 384 dimensions less {384 - vectors.shape[1]} that are zero in every row)")
    for text, vector in zip(query_texts, query_vectors):
        print(f"\nquery: {text!r}")
        side_by_side({
            "text only": index.search(text, k=SHOWN),
            "vector only": index.search(query_vector=vector, k=SHOWN),
            "hybrid": index.search(text, vector, k=SHOWN),
        })

    batch = index.search(query_texts, query_vectors, k=SHOWN)
    with tempfile.TemporaryDirectory() as directory:
        index.save(directory)
        reopened = VorlexIndex.load(directory)
        same = reopened.search(query_texts, query_vectors, k=SHOWN) == batch
        print(f"\nsaved and reloaded the hybrid index: {reopened.size} documents, same results: {same}")


def filtered_search() -> None:
    with np.load(SAMPLE, allow_pickle=False) as sample:
        ids, texts = sample["ids"].tolist(), sample["texts"].tolist()
        categories, alcoholic = sample["categories"].tolist(), sample["alcoholic"].tolist()
        vectors = sample["vectors"].astype(np.float32)
        query_text = sample["query_texts"].tolist()[3]
        query_vector = sample["query_vectors"][3].astype(np.float32)

    # The store keeps each entry's metadata and roles at the entry's row of the hybrid
    # index; a filter and roles become the candidates of the hybrid search.
    index = GatedIndex(VorlexIndex())
    index.add(ids, texts, vectors, metadata=[{"category": category} for category in categories],
              roles=[["adults"] if adults_only else ["adults", "all ages"] for adults_only in alcoholic])
    print(f"\nfiltered search over the same {index.size} entries, with categories and roles")
    print(f"query: {query_text!r}")
    side_by_side({
        "hybrid": index.search(query_text, query_vector, k=SHOWN),
        "not tea, all ages": index.search(query_text, query_vector, k=SHOWN, filter="category != 'tea'",
                                          roles=["all ages"]),
    })


def main() -> None:
    print("step 1/3: the vector index on generated data", flush=True)
    vector_index()
    # The first BM25 search on a machine compiles the backend's kernels (several seconds)
    # and keeps them on disk for later runs.
    print("\nstep 2/3: the hybrid index on the WordNet sample (the first run compiles the BM25 backend)",
          flush=True)
    hybrid_index()
    print("\nstep 3/3: the hybrid index behind a candidate store", flush=True)
    filtered_search()


if __name__ == "__main__":
    main()
