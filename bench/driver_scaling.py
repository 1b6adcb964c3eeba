#!/usr/bin/env python3
"""What the driver of a cluster training does alone: merge the count chunks and
train. One chunk of N distinct words (synthetic, each word once) is counted,
then merged and trained from, in this process; prints the distinct words, the
counting time, the merge + training time and the process's peak memory.

  .venv/bin/python bench/driver_scaling.py 1000000 bench/out/driver
"""
import json
import os
import resource
import sys
import time

import skeinwork_cpp as sw


def main() -> int:
    n = int(sys.argv[1])
    out = sys.argv[2] if len(sys.argv) > 2 else "bench/out/driver"
    os.makedirs(out, exist_ok=True)
    corpus = os.path.join(out, f"words_{n}.jsonl")
    if not os.path.exists(corpus):
        with open(corpus + ".tmp", "w", encoding="utf-8") as f:
            for i in range(0, n, 200):
                f.write(json.dumps({"text": " ".join(f"w{j:x}q" for j in range(i, min(n, i + 200)))}) + "\n")
        os.replace(corpus + ".tmp", corpus)
    c = sw.TrainConfig()
    c.trainer = sw.TrainerKind.byte_bpe
    c.vocab_size = 2000
    c.min_freq = 1
    c.min_pair_freq = 1
    c.top_k = 0
    c.progress_interval_ms = 0
    c.chunk_dir = os.path.join(out, f"chunks_{n}")
    c.output_json = os.path.join(out, f"tokenizer_{n}.json")
    c.output_vocab = os.path.join(out, f"vocab_{n}.json")
    c.output_merges = os.path.join(out, f"merges_{n}.txt")
    plan = sw.plan_train(c, [corpus], 1)
    os.makedirs(c.chunk_dir, exist_ok=True)
    chunk = os.path.join(c.chunk_dir, "chunk_00000000.cbk")
    start = time.perf_counter()
    figures = sw.count_chunk(c, plan["groups"][0], chunk, plan["run"], 0, 0)
    counted = time.perf_counter() - start
    start = time.perf_counter()
    sw.train_from_chunks(c, [chunk], plan["run"], 0)
    trained = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"words={figures['words']} count={counted:.2f}s merge+train={trained:.2f}s peak={peak:.0f}MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
