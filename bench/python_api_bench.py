"""Python API figures: encode_batch on 1 and 2 threads, the numpy batch path
against the list path, and train_from_iterator against train on the same
documents. Reports wall and CPU seconds (the CPU figures are the ones that
hold on a shared machine).

    python bench/python_api_bench.py encode --model M --heldout H.jsonl [--mb 20] [--reps 3] [--src NAME]
    python bench/python_api_bench.py train --corpus C.jsonl [--vocab 8000] [--reps 2]
"""
import argparse
import json
import os
import resource
import statistics
import sys
import tempfile
import time

import skeinwork_cpp as sw


def read_texts(path, field="text", src=None):
    with open(path, encoding="utf-8") as f:
        records = (json.loads(line) for line in f if line.strip())
        return [r[field] for r in records if src is None or r.get("src") == src]


def thread_cpu():
    # Process CPU time: encode_batch's workers are threads of this process.
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def timed(fn):
    c0, t0 = thread_cpu(), time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0, thread_cpu() - c0


def best(rows):
    return min(rows, key=lambda r: r[1])


def encode(a):
    base = read_texts(a.heldout, src=a.src)
    texts = list(base)
    while sum(len(t) for t in texts) < a.mb * 1e6:
        texts.extend(base)
    if len(texts) == len(base):
        # A file larger than --mb is cut, so every document is seen once:
        # the cold figures then learn no piece twice because text repeats.
        total = 0
        for n, t in enumerate(texts):
            total += len(t)
            if total >= a.mb * 1e6:
                del texts[n + 1:]
                break
    mb = sum(len(t.encode()) for t in texts) / 1e6
    rows = []
    cases = [
        ("encode_batch lists", lambda tok, n: tok.encode_batch(texts, num_threads=n)),
        ("encode_batch_to_numpy", lambda tok, n: tok.encode_batch_to_numpy(texts, num_threads=n)),
    ]
    # Cold: a fresh Tokenizer per run, as a user's first call meets it (the
    # piece caches start empty); warm: the same call again on that object.
    for name, fn in cases:
        for threads in (1, 2):
            cold, warm = [], []
            for _ in range(a.reps):
                tok = sw.Tokenizer(a.model)
                cold.append(timed(lambda: fn(tok, threads))[1:])
                warm.append(timed(lambda: fn(tok, threads))[1:])
            for label, runs in (("cold", cold), ("warm", warm)):
                rows.append(("%s, %d thread%s, %s" % (name, threads, "s" if threads > 1 else "", label),
                             [r[0] for r in runs], [r[1] for r in runs]))
    load = os.getloadavg()[0]
    print("%.1f MB of text, %d documents; load average %.1f on %d CPUs; best and median of %d"
          % (mb, len(texts), load, os.cpu_count(), a.reps))
    print("| call | wall s | cpu s | MB/s (wall) | MB per cpu-s |")
    print("| --- | --- | --- | --- | --- |")
    for name, walls, cpus in rows:
        wall, cpu = (min(walls), statistics.median(walls)), (min(cpus), statistics.median(cpus))
        print("| %s | %.3f, %.3f | %.3f, %.3f | %.0f, %.0f | %.0f, %.0f |"
              % (name, *wall, *cpu, mb / wall[0], mb / wall[1], mb / cpu[0], mb / cpu[1]))


def train(a):
    docs = read_texts(a.corpus)
    mb = sum(len(t.encode()) for t in docs) / 1e6
    work = tempfile.mkdtemp(prefix="pyapi_train_")

    def config(tag):
        c = sw.TrainConfig()
        c.trainer = sw.TrainerKind.byte_bpe
        c.vocab_size = a.vocab
        c.threads = a.threads
        c.progress_interval_ms = 0
        c.output_json = os.path.join(work, tag + ".json")
        c.output_vocab = os.path.join(work, tag + ".vocab.json")
        c.output_merges = os.path.join(work, tag + ".merges.txt")
        c.chunk_dir = os.path.join(work, tag + "_chunks")
        return c

    rows = {"train (file)": [], "train_from_iterator (list)": [], "train_from_iterator (generator)": []}
    devnull = open(os.devnull, "w")
    saved = sys.stderr
    for _ in range(a.reps):
        sys.stderr = devnull  # the driver's lines reach sys.stderr; keep them out of the figures
        try:
            rows["train (file)"].append(timed(lambda: sw.train(config("file"), [a.corpus]))[1:])
            rows["train_from_iterator (list)"].append(timed(lambda: sw.train_from_iterator(config("list"), docs))[1:])
            rows["train_from_iterator (generator)"].append(
                timed(lambda: sw.train_from_iterator(config("gen"), (d for d in docs)))[1:])
        finally:
            sys.stderr = saved
    same = open(os.path.join(work, "file.json"), "rb").read() == open(os.path.join(work, "gen.json"), "rb").read()
    print("%.1f MB, %d documents, byte-level BPE %d, %d threads; load average %.1f; tokenizer.json identical: %s"
          % (mb, len(docs), a.vocab, a.threads, os.getloadavg()[0], same))
    print("| run | wall s | cpu s | cpu ratio to train |")
    print("| --- | --- | --- | --- |")
    ref = min(r[1] for r in rows["train (file)"])
    for name, runs in rows.items():
        wall, cpu = min(r[0] for r in runs), min(r[1] for r in runs)
        print("| %s | %.2f | %.2f | %.2f |" % (name, wall, cpu, cpu / ref))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("encode")
    e.add_argument("--model", required=True)
    e.add_argument("--heldout", required=True)
    e.add_argument("--mb", type=float, default=20)
    e.add_argument("--src", help="keep only the documents whose \"src\" field is this")
    e.add_argument("--reps", type=int, default=3)
    t = sub.add_parser("train")
    t.add_argument("--corpus", required=True)
    t.add_argument("--vocab", type=int, default=8000)
    t.add_argument("--threads", type=int, default=2)
    t.add_argument("--reps", type=int, default=2)
    a = p.parse_args()
    encode(a) if a.cmd == "encode" else train(a)


if __name__ == "__main__":
    main()
