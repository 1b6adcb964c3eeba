#!/usr/bin/env python3
"""Generates the corpus-tokenization benchmark corpus: Zipf-distributed
pseudo-words in JSONL documents, several files plus one single large file.

Usage: make_bench_corpus.py OUT_DIR [TOTAL_MB] [FILES]
Writes OUT_DIR/many/part-NN.jsonl (TOTAL_MB split over FILES files) and
OUT_DIR/single/all.jsonl (TOTAL_MB in one file). Deterministic (fixed seed).
"""
import json
import os
import sys

import numpy as np


def build_lexicon(rng, n):
    onsets = ["", "b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "st", "tr",
              "pl", "gr", "ch", "sh", "th"]
    vowels = ["a", "e", "i", "o", "u", "ai", "ea", "ou", "io"]
    codas = ["", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ng"]
    words = set()
    while len(words) < n:
        m = 4 * n
        count = rng.integers(1, 5, size=m)
        parts = [np.array(table, dtype=object)[rng.integers(len(table), size=(m, 4))]
                 for table in (onsets, vowels, codas)]
        syllables = parts[0] + parts[1] + parts[2]
        for i in range(m):
            words.add("".join(syllables[i, :count[i]]))
            if len(words) >= n:
                break
    words = sorted(words)
    rng.shuffle(words)
    return np.array(words, dtype=object)


def documents(rng, lexicon, total_bytes):
    ranks = np.arange(1, len(lexicon) + 1, dtype=np.float64)
    weights = 1.0 / ranks ** 1.07
    cdf = np.cumsum(weights / weights.sum())
    punct = np.array(["", "", "", "", "", "", ",", ".", ".", "!", "?", ";", ":"], dtype=object)
    made = 0
    while made < total_bytes:
        lengths = rng.integers(40, 600, size=256)
        idx = np.searchsorted(cdf, rng.random(int(lengths.sum())))
        idx = np.minimum(idx, len(lexicon) - 1)
        tokens = lexicon[idx] + punct[rng.integers(len(punct), size=len(idx))]
        start = 0
        for n in lengths:
            words = tokens[start:start + n]
            start += n
            words[0] = words[0].capitalize()
            line = json.dumps({"id": made, "text": " ".join(words)}) + "\n"
            made += len(line)
            yield line


def main():
    out = sys.argv[1]
    total = int(float(sys.argv[2] if len(sys.argv) > 2 else 200) * (1 << 20))
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    os.makedirs(os.path.join(out, "many"), exist_ok=True)
    os.makedirs(os.path.join(out, "single"), exist_ok=True)
    rng = np.random.default_rng(20261214)
    lexicon = build_lexicon(rng, 120000)
    per_file = total // files
    single = open(os.path.join(out, "single", "all.jsonl"), "w")
    part = None
    written = 0
    index = -1
    for line in documents(rng, lexicon, total):
        if part is None or (written >= per_file and index + 1 < files):
            if part:
                part.close()
            index += 1
            written = 0
            part = open(os.path.join(out, "many", "part-%02d.jsonl" % index), "w")
        part.write(line)
        single.write(line)
        written += len(line)
    part.close()
    single.close()


if __name__ == "__main__":
    main()
