"""Makes the quick start's hybrid sample: examples/data/wordnet_food.npz and, beside it,
WordNet's licence text (examples/data/WORDNET_LICENSE.txt).

The sample is every food noun of WordNet 3.0 (the Debian package wordnet-base, read from
/usr/share/wordnet): one document per synset, its words and its gloss, embedded with
all-MiniLM-L6-v2, its broader category (the first word of its first hypernym, such as
"dessert" or "wine") and whether it is an alcoholic drink (a hypernym chain that reaches
"alcohol"), which the quick start's filtered search uses, plus a few queries with their
embeddings. Embeddings are stored as
float16 to keep the file small; the quick start reads them and needs no model. Two of
MiniLM's 384 dimensions are dead (every value below 1e-32, under float16's smallest
step): they round to zero in every row and are left out, which changes no distance.

The embedding runs in the benchmarks' embedding environment (benchmarks/.venv-embed, see
benchmarks/README.md), unless the sample already holds embeddings of exactly the same
texts and queries: those are kept, so a change that touches no text needs no model.
Nothing else here draws at random, and the seed below fixes the
one sampled choice (which documents go when the sample outgrows its budget).

    .venv/bin/python tools/make_quickstart_sample.py
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "benchmarks"))
from datasets import WORDNET_DIR, embed_texts  # noqa: E402

OUT = ROOT / "examples" / "data" / "wordnet_food.npz"
LICENSE = OUT.with_name("WORDNET_LICENSE.txt")
FOOD_FILE = "13"  # WordNet's lexicographer file noun.food
MAX_DOCUMENTS = 3000
SEED = 20261214
ALCOHOLIC_DRINK = "07884567"  # offset of the synset "alcohol, alcoholic drink, ..." in data.noun

QUERIES = [
    "spicy dip made from mashed avocado",
    "cold sweet dessert",
    "bread baked without yeast",
    "hot drink brewed from dried leaves",
    "italian pasta with meat sauce",
    "fish eaten raw in japan",
]


def food_synsets() -> list[tuple[str, str, str, bool]]:
    """(id, text, category, alcoholic) of every noun.food synset, in file order: the id
    is its first word (with a number after it when an earlier synset already took that
    word), the text its words and then its gloss, the category the first word of its
    first hypernym (empty for a synset without one), and whether any chain of hypernyms
    reaches the synset of alcoholic drinks."""
    first_words: dict[str, str] = {}
    hypernyms: dict[str, list[str]] = {}
    food: list[tuple[str, list[str], str]] = []
    with open(WORDNET_DIR / "data.noun", encoding="latin-1") as fh:
        for line in fh:
            if line.startswith("  ") or " | " not in line:
                continue  # the licence header
            fields, gloss = line.split(" | ", 1)
            parts = fields.split()
            count = int(parts[3], 16)
            words = [parts[4 + 2 * i].replace("_", " ") for i in range(count)]
            words = [w.split("(")[0] for w in words]  # adjective markers such as "(a)"
            first_words[parts[0]] = words[0]
            # Pointers follow the words: symbol, target offset, part of speech, source/target.
            at = 4 + 2 * count
            pointers = [parts[at + 1 + 4 * i:at + 5 + 4 * i] for i in range(int(parts[at]))]
            hypernyms[parts[0]] = [p[1] for p in pointers if p[0] in ("@", "@i") and p[2] == "n"]
            if parts[1] == FOOD_FILE:
                food.append((parts[0], words, gloss.strip()))

    def reaches(offset: str, target: str) -> bool:
        pending, seen = [offset], set()
        while pending:
            current = pending.pop()
            if current == target:
                return True
            if current not in seen:
                seen.add(current)
                pending.extend(hypernyms.get(current, []))
        return False

    docs: list[tuple[str, str, str, bool]] = []
    taken: dict[str, int] = {}
    for offset, words, gloss in food:
        taken[words[0]] = taken.get(words[0], 0) + 1
        doc_id = words[0] if taken[words[0]] == 1 else f"{words[0]} #{taken[words[0]]}"
        category = first_words[hypernyms[offset][0]] if hypernyms[offset] else ""
        docs.append((doc_id, f"{', '.join(dict.fromkeys(words))}: {gloss}", category,
                     reaches(offset, ALCOHOLIC_DRINK)))
    return docs


def embeddings(texts: list[str], queries: list[str]) -> tuple[np.ndarray, np.ndarray]:
    """float16 embeddings of the texts and the queries, without MiniLM's dead dimensions:
    those of the current sample when it holds exactly these texts and queries, else
    computed afresh."""
    if OUT.exists():
        with np.load(OUT, allow_pickle=False) as sample:
            if sample["texts"].tolist() == texts and sample["query_texts"].tolist() == queries:
                return sample["vectors"], sample["query_vectors"]
    with tempfile.TemporaryDirectory() as scratch:
        vectors = embed_texts(texts, Path(scratch) / "documents.npy")
        query_vectors = embed_texts(queries, Path(scratch) / "queries.npy")
    vectors, query_vectors = vectors.astype(np.float16), query_vectors.astype(np.float16)
    live = np.any(vectors != 0, axis=0) | np.any(query_vectors != 0, axis=0)
    return np.ascontiguousarray(vectors[:, live]), np.ascontiguousarray(query_vectors[:, live])


def licence_text() -> str:
    """WordNet's licence, as the header of its data files gives it."""
    lines = []
    with open(WORDNET_DIR / "data.noun", encoding="latin-1") as fh:
        for line in fh:
            if not line.startswith("  "):
                break
            lines.append(line.strip().split(" ", 1)[1].rstrip() if " " in line.strip() else "")
    return "\n".join(lines).strip() + "\n"


def main() -> None:
    docs = food_synsets()
    if len(docs) > MAX_DOCUMENTS:
        keep = np.sort(np.random.default_rng(SEED).choice(len(docs), MAX_DOCUMENTS, replace=False))
        docs = [docs[i] for i in keep]
    ids, texts, categories, alcoholic = (list(column) for column in zip(*docs))
    vectors, query_vectors = embeddings(texts, QUERIES)
    OUT.parent.mkdir(parents=True, exist_ok=True)
    np.savez_compressed(OUT, ids=np.array(ids), texts=np.array(texts), categories=np.array(categories),
                        alcoholic=np.array(alcoholic, dtype=bool), vectors=vectors,
                        query_texts=np.array(QUERIES), query_vectors=query_vectors)
    LICENSE.write_text(licence_text())
    print(f"wrote {OUT} ({len(ids)} documents, {OUT.stat().st_size / 2**20:.2f} MiB) and {LICENSE.name}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
