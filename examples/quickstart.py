"""Quick start: a two-stage vector index on deterministic data.

Fits an index, searches one query and a batch, restricts a search to candidates,
updates and deletes a row, saves, reloads and searches again.
"""

import tempfile

import numpy as np

from nuvaro_engine import NuvaroEngine
from nuvaro_engine.kernels import _batching


def main() -> None:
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


if __name__ == "__main__":
    main()
