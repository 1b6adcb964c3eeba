#!/usr/bin/env python3
"""Training pipeline benchmark: trains each trainer kind on a generated JSONL
corpus (>= 200 MB, vocab 32k) with 1 and 2 threads and prints, per phase
(counting, merging, training, writing), seconds and peak RSS; then one run
under --max-memory-mb to compare peak RSS with the budget.

Usage: .venv/bin/python bench/train_pipeline.py [--mb 220] [--trainers byte_bpe,bpe,...]
Needs the release build (build/release); writes everything under bench/out/.
"""
import argparse
import json
import os
import random
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out"
BUILD = ROOT / "build" / "release"


def build_probe():
    subprocess.run(["ninja", "-C", str(BUILD), "skeinwork_core"], check=True, stdout=subprocess.DEVNULL)
    exe = OUT / "train_phases"
    libs = subprocess.run(["pkg-config", "--cflags", "--libs", "cpp-httplib"], capture_output=True,
                          text=True, check=True).stdout.split()
    subprocess.run(["c++", "-O2", "-std=c++20", "-I", str(ROOT / "src"), str(ROOT / "bench" / "train_phases.cpp"),
                    str(BUILD / "libskeinwork_core.a"), *libs, "-lz", "-ldeflate", "-llzma", "-lssl", "-lcrypto", "-pthread",
                    "-o", str(exe)], check=True)
    return exe


def make_corpus(target_mb, files=2, seed=11):
    """Zipf-distributed synthetic words (ASCII with some accented and CJK words)
    in documents of 20 to 400 words; deterministic for a given size and seed."""
    corpus = OUT / f"corpus_{target_mb}mb"
    marker = corpus / "complete"
    if marker.exists():
        return corpus
    corpus.mkdir(parents=True, exist_ok=True)
    import numpy as np
    rng = np.random.default_rng(seed)
    prng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    extra = ["é", "ü", "ß", "ñ", "東", "京", "語", "д", "ж"]
    vocab = []
    for i in range(300000):
        n = prng.randint(2, 11)
        w = "".join(prng.choice(letters) for _ in range(n))
        if i % 17 == 0:
            w += prng.choice(extra)
        if i % 5 == 0:
            w = w.capitalize()
        if i % 23 == 0:
            w += prng.choice([",", ".", "!", "?"])
        vocab.append(w)
    vocab = np.array(vocab, dtype=object)
    per_file = target_mb * 1024 * 1024 // files
    for f in range(files):
        written = 0
        with open(corpus / f"part-{f:02d}.jsonl", "w", encoding="utf-8") as out:
            while written < per_file:
                lengths = rng.integers(20, 400, size=1000)
                ids = np.minimum(rng.zipf(1.15, size=int(lengths.sum())), len(vocab)) - 1
                pos = 0
                lines = []
                for n in lengths:
                    text = " ".join(vocab[ids[pos:pos + n]])
                    pos += n
                    lines.append(json.dumps({"id": written, "text": text}, ensure_ascii=False))
                block = "\n".join(lines) + "\n"
                out.write(block)
                written += len(block.encode())
    marker.write_text("")
    return corpus


def run(exe, corpus, trainer, threads, extra=()):
    tag = f"{trainer}_t{threads}" + ("_mem" if extra else "")
    args = [str(exe), "--data", str(corpus / "*.jsonl"), "--trainer", trainer, "--vocab-size", "32000",
            "--threads", str(threads), "--chunk-dir", str(OUT / f"chunks_{tag}"), "--no-resume",
            "--progress-interval", "100000", "--output", str(OUT / f"{tag}.tokenizer.json"),
            "--vocab", str(OUT / f"{tag}.vocab.json"), "--merges", str(OUT / f"{tag}.merges.txt"), *extra]
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{tag} failed:\n{r.stderr}")
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=220)
    ap.add_argument("--trainers", default="byte_bpe,bpe,wordpiece,unigram")
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--memory-mb", type=int, default=512)
    a = ap.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    exe = build_probe()
    corpus = make_corpus(a.mb)
    size = sum(p.stat().st_size for p in corpus.glob("*.jsonl"))
    print(f"corpus: {size / 1e6:.1f} MB in {len(list(corpus.glob('*.jsonl')))} files")
    print("wall s / CPU s / peak RSS MB per phase; count MB/s = corpus MB per CPU second of counting (per core)")
    print(f"{'trainer':10} {'thr':>3} | {'counting':>19} {'MB/s':>5} | {'merging':>17} | {'training':>19} | "
          f"{'writing':>15} | words")
    fmt = lambda p: f"{p[0]:6.2f} {p[2]:6.2f} {p[1]:5.0f}"
    for trainer in a.trainers.split(","):
        for threads in map(int, a.threads.split(",")):
            r = run(exe, corpus, trainer, threads)
            c, m, t, w = r["counting"], r["merging"], r["training"], r["writing"]
            print(f"{trainer:10} {threads:>3} | {fmt(c)} {size / 1e6 / c[2]:5.0f} | {fmt(m)} | {fmt(t)} | {fmt(w)} | "
                  f"{r['unique_words']}", flush=True)
    if a.memory_mb:
        r = run(exe, corpus, "byte_bpe", 2, ("--max-memory-mb", str(a.memory_mb)))
        peak = max(r[p][1] for p in ("counting", "merging", "training", "writing"))
        print(f"byte_bpe, 2 threads, --max-memory-mb {a.memory_mb}: peak RSS {peak:.0f} MB "
              f"({peak / a.memory_mb:.2f}x budget); phases " +
              ", ".join(f"{p} {r[p][0]:.2f}s/{r[p][1]:.0f}MB" for p in ("counting", "merging", "training", "writing")))


if __name__ == "__main__":
    main()
