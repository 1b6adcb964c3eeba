#!/usr/bin/env python3
"""End-to-end corpus-tokenization benchmark of SkeinworkTokenize.

Generates (once) a JSONL corpus of TOTAL_MB in several files and the same text
as one single file, trains a 50k byte-level BPE tokenizer on a slice of it with
the PyPI `tokenizers` package (used only to make the fixture), then runs
SkeinworkTokenize with --threads 1 and 2 on both layouts and prints MB/s (input
file bytes) and tokens/s, wall clock, end to end. It also times bare
single-thread encoding of in-memory documents (bench/encode_bare.cpp) as the
reference the end-to-end figure is compared with.

Usage: bench/tokenize_bench.py [--mb 200] [--out bench/out/tokenize] [--build build/release]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ensure_corpus(out, mb):
    stamp = os.path.join(out, "corpus", ".done-%d" % mb)
    if not os.path.exists(stamp):
        print("generating %d MB corpus ..." % mb, file=sys.stderr)
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "make_bench_corpus.py"),
                        os.path.join(out, "corpus"), str(mb), "8"], check=True)
        open(stamp, "w").close()
    return os.path.join(out, "corpus")


def ensure_tokenizer(out, corpus):
    path = os.path.join(out, "tok50k", "tokenizer.json")
    if os.path.exists(path):
        return path
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers
    print("training the 50k byte-level BPE fixture ...", file=sys.stderr)
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=50000, special_tokens=["<|endoftext|>"],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)

    def texts(limit=40 << 20):
        seen = 0
        with open(os.path.join(corpus, "many", "part-00.jsonl"), encoding="utf-8") as f:
            for line in f:
                seen += len(line)
                if seen > limit:
                    return
                yield json.loads(line)["text"]

    tok.train_from_iterator(texts(), trainer=trainer)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    doc = json.loads(tok.to_str())
    # Our reader wants model.unk_token and continuing_subword_prefix as strings
    # when present; the peer writes null for "none".
    doc["model"] = {k: v for k, v in doc["model"].items() if v is not None}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    return path


def dir_bytes(pattern_dir):
    return sum(os.path.getsize(os.path.join(pattern_dir, f)) for f in os.listdir(pattern_dir) if f.endswith(".jsonl"))


def run_tokenize(build, tokenizer, data_dir, out_dir, threads):
    cmd = [os.path.join(build, "SkeinworkTokenize"), "--env-file", os.path.join(out_dir, "none.env"),
           "--data-glob", os.path.join(data_dir, "*.jsonl"), "--tokenizer", tokenizer, "--out-dir", out_dir,
           "--threads", str(threads), "--no-resume"]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(cmd, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if proc.returncode != 0:
        sys.exit("SkeinworkTokenize failed:\n" + proc.stderr)
    with open(os.path.join(out_dir, "meta.json")) as f:
        meta = json.load(f)
    return elapsed, cpu, meta["total_tokens"], meta["num_docs"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "out", "tokenize"))
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--repeat", type=int, default=1, help="runs per configuration; the best is kept")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    corpus = ensure_corpus(args.out, args.mb)
    tokenizer = ensure_tokenizer(args.out, corpus)

    bare = os.path.join(args.out, "encode_bare")
    lib = os.path.join(args.build, "libskeinwork_core.a")
    subprocess.run(["c++", "-O2", "-std=c++20", "-I", os.path.join(ROOT, "src"), os.path.join(ROOT, "bench", "encode_bare.cpp"),
                    lib, "-o", bare, "-lz", "-ldeflate", "-llzma", "-lssl", "-lcrypto", "-lpthread"], check=True)
    proc = subprocess.run([bare, tokenizer, os.path.join(corpus, "many", "part-00.jsonl")], check=True,
                          stdout=subprocess.PIPE, text=True)
    bare_result = json.loads(proc.stdout)
    print("bare encode, 1 thread, %s: wall %.1f MB/s, cpu %.1f MB/s of file; %.2f M tokens per cpu-second"
          % (os.path.basename(bare_result["file"]), bare_result["file_mb_per_s"], bare_result["file_mb_per_cpu_s"],
             bare_result["tokens_per_cpu_s"] / 1e6))

    rows = {}
    for layout in ("many", "single"):
        data_dir = os.path.join(corpus, layout)
        size = dir_bytes(data_dir)
        for threads in (1, 2):
            best = None
            for _ in range(args.repeat):
                run = run_tokenize(args.build, tokenizer, data_dir,
                                   os.path.join(args.out, "run-%s-%d" % (layout, threads)), threads)
                best = run if best is None or run[0] < best[0] else best
            elapsed, cpu, tokens, docs = best
            rows[layout, threads] = best
            print("%-6s files=%d threads=%d  %.0f MB, %.1f M tokens: wall %.2f s = %.1f MB/s, %.2f M tokens/s; "
                  "cpu %.2f s = %.1f MB per cpu-s"
                  % (layout, len([f for f in os.listdir(data_dir) if f.endswith(".jsonl")]), threads,
                     size / 1e6, tokens / 1e6, elapsed, size / 1e6 / elapsed, tokens / elapsed / 1e6,
                     cpu, size / 1e6 / cpu))
        one, two = rows[layout, 1], rows[layout, 2]
        print("%-6s wall speed-up 2 threads / 1 thread: %.2fx (cpu work ratio %.2f); "
              "1 thread end to end vs bare encode (cpu): %.0f%%"
              % (layout, one[0] / two[0], two[1] / one[1],
                 100.0 * (size / 1e6 / one[1]) / bare_result["file_mb_per_cpu_s"]))
    print("load average during the run: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
