#!/usr/bin/env python3
"""Cost of running on Ray: skeinwork.ray.train / tokenize on a local Ray with
--cpus CPUs against the native runs with as many threads, on a synthetic
corpus of --files JSON Lines files (--mb in total, made once under --out).

  .venv/bin/python bench/ray_overhead.py --mb 1024 --files 16

Prints one line per run (wall seconds) and the overhead of each Ray run.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import sys
import time

import ray

import skeinwork_cpp as sw
import skeinwork.ray as swray


def make_corpus(directory: str, mb: int, files: int) -> list[str]:
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(1)
    stems = ["ka", "lo", "mi", "nu", "pe", "ri", "su", "ta", "vo", "ze", "an", "el", "or", "ux"]
    vocab = ["".join(rng.choice(stems) for _ in range(1 + i % 5)) for i in range(60000)]
    paths = []
    per_file = mb * 1048576 // files
    for f in range(files):
        path = os.path.join(directory, f"part_{f:04d}.jsonl")
        paths.append(path)
        if os.path.exists(path) and os.path.getsize(path) >= per_file:
            continue
        with open(path + ".tmp", "w", encoding="utf-8") as out:
            written = 0
            while written < per_file:
                words = [vocab[min(int(rng.paretovariate(0.9)), len(vocab)) - 1] for _ in range(rng.randint(50, 400))]
                line = json.dumps({"text": " ".join(words)}) + "\n"
                out.write(line)
                written += len(line)
        os.replace(path + ".tmp", path)
    return paths


def train_config(out: str, threads: int) -> sw.TrainConfig:
    c = sw.TrainConfig()
    c.trainer = sw.TrainerKind.byte_bpe
    c.vocab_size = 8000
    c.top_k = 0
    c.threads = threads
    c.progress_interval_ms = 0
    c.output_json = os.path.join(out, "tokenizer.json")
    c.output_vocab = os.path.join(out, "vocab.json")
    c.output_merges = os.path.join(out, "merges.txt")
    c.chunk_dir = os.path.join(out, "chunks")
    return c


def timed(label: str, run) -> float:
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    print(f"{label:<28} {seconds:8.2f} s", flush=True)
    return seconds


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--files", type=int, default=16)
    ap.add_argument("--cpus", type=int, default=2)
    ap.add_argument("--out", default="bench/out/ray")
    a = ap.parse_args()
    inputs = make_corpus(os.path.join(a.out, "corpus"), a.mb, a.files)
    runs = os.path.join(a.out, "runs")
    shutil.rmtree(runs, ignore_errors=True)
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    ray.init(num_cpus=a.cpus, include_dashboard=False, _node_ip_address="127.0.0.1", log_to_driver=False)
    try:
        native = timed("train, native", lambda: sw.train(train_config(os.path.join(runs, "n"), a.cpus), inputs))
        spread = timed("train, ray", lambda: swray.train(train_config(os.path.join(runs, "r"), a.cpus), inputs, a.cpus))
        same = all(open(os.path.join(runs, "n", f), "rb").read() == open(os.path.join(runs, "r", f), "rb").read()
                   for f in ("tokenizer.json", "vocab.json", "merges.txt"))
        print(f"train overhead {100 * (spread / native - 1):+.1f} %, artefacts identical: {same}")

        def args(out: str) -> sw.TokenizeArgs:
            t = sw.TokenizeArgs()
            t.tokenizer_path = os.path.join(runs, "n", "tokenizer.json")
            t.out_dir = out
            t.threads = a.cpus
            return t

        native = timed("tokenize, native", lambda: sw.tokenize(args(os.path.join(runs, "tn")), inputs))
        spread = timed("tokenize, ray", lambda: swray.tokenize(args(os.path.join(runs, "tr")), inputs, a.cpus))
        print(f"tokenize overhead {100 * (spread / native - 1):+.1f} %")
    finally:
        ray.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
