"""The term-overlap index's tokens in plain Python: the reference its tests and its
benchmark check the index against."""

import re

WORD = re.compile(r"\w+")


def oracle_terms(text, stopwords=frozenset()):
    """Distinct terms of a text in first-occurrence order: runs of word characters,
    lower-cased one code point at a time, a dotted capital I ending its token as "i"."""
    if text.isascii():
        # One lower() for the whole text gives the same tokens, and is much faster.
        tokens = WORD.findall(text.lower())
    else:
        tokens = []
        for run in WORD.findall(text):
            token = ""
            for ch in run:
                if ch == "\u0130":
                    tokens.append(token + "i")
                    token = ""
                    continue
                low = ch.lower()
                token += low if len(low) == 1 else ch
            if token:
                tokens.append(token)
    return list(dict.fromkeys(t for t in tokens if t not in stopwords) if stopwords else dict.fromkeys(tokens))
