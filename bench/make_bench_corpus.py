#!/usr/bin/env python3
"""Generates the corpus-tokenization benchmark corpus: Zipf-distributed words
(about 300 common English words on top, then 40 000 generated words, with
some punctuation) in JSONL documents, several files plus one single large file.

Usage: make_bench_corpus.py OUT_DIR [TOTAL_MB] [FILES]
Writes OUT_DIR/many/part-NN.jsonl (TOTAL_MB split over FILES files) and
OUT_DIR/single/all.jsonl (TOTAL_MB in one file). Deterministic (fixed seed).
"""
import json
import os
import sys

import numpy as np


COMMON = ("the of and to a in is it you that he was for on are with as I his they be at one have this from "
          "or had by not word but what some we can out other were all there when up use your how said an each "
          "she which do their time if will way about many then them write would like so these her long make "
          "thing see him two has look more day could go come did number sound no most people my over know water "
          "than call first who may down side been now find any new work part take get place made live where "
          "after back little only round man year came show every good me give our under name very through just "
          "form sentence great think say help low line differ turn cause much mean before move right boy old "
          "too same tell does set three want air well also play small end put home read hand port large spell "
          "add even land here must big high such follow act why ask men change went light kind off need house "
          "picture try us again animal point mother world near build self earth father head stand own page "
          "should country found answer school grow study still learn plant cover food sun four between state "
          "keep eye never last let thought city tree cross farm hard start might story saw far sea draw left "
          "late run while press close night real life few north").split()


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
    words = sorted(words - set(COMMON))
    rng.shuffle(words)
    # Common English words take the top ranks, as in real text.
    return np.array(COMMON + words, dtype=object)


def documents(rng, lexicon, total_bytes):
    ranks = np.arange(1, len(lexicon) + 1, dtype=np.float64)
    weights = 1.0 / ranks ** 1.07
    cdf = np.cumsum(weights / weights.sum())
    punct = np.array([""] * 24 + [",", ",", ".", ".", "!", "?", ";", ":"], dtype=object)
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
    lexicon = build_lexicon(rng, 40000)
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
