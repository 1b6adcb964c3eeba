#!/usr/bin/env python3
"""One timed task of the peer benchmark, run as its own process by bench/run_all.py.

Each task prints one JSON object on stdout (its own inner timings and counts); the parent
measures wall and processor time and peak RSS of the whole process from outside.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time

EOT = "<|endoftext|>"


def read_texts(paths):
    for p in paths:
        with open(p, "rb") as f:
            for line in f:
                t = json.loads(line).get("text")
                if t:
                    yield t


def byte_decoder():
    """Inverse of the GPT-2 byte-to-printable table the byte-level model is written in."""
    keep = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cps, n = {}, 0
    for b in range(256):
        if b in keep:
            cps[b] = b
        else:
            cps[b] = 0x100 + n
            n += 1
    return {chr(c): b for b, c in cps.items()}


# ---------------------------------------------------------------------------------------------
# Training with the peers.

def train_hf(a):
    os.environ["RAYON_NUM_THREADS"] = str(a.threads)
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers, decoders
    if a.kind == "byte_bpe":
        tok = Tokenizer(models.BPE())
        # Splits like our pre-tokenizer: whitespace run attached to the following word.
        tok.pre_tokenizer = pre_tokenizers.Sequence([
            pre_tokenizers.Split(pattern=__import__("tokenizers").Regex(r"\s*\S+|\s+"), behavior="isolated"),
            pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
        tok.decoder = decoders.ByteLevel()
        tr = trainers.BpeTrainer(vocab_size=a.vocab, min_frequency=2, special_tokens=[EOT],
                                 initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    elif a.kind == "bpe":
        tok = Tokenizer(models.BPE(unk_token=EOT))
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        tr = trainers.BpeTrainer(vocab_size=a.vocab, min_frequency=2, special_tokens=[EOT], show_progress=False)
    elif a.kind == "wordpiece":
        tok = Tokenizer(models.WordPiece(unk_token=EOT))
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        tr = trainers.WordPieceTrainer(vocab_size=a.vocab, min_frequency=2, special_tokens=[EOT],
                                       show_progress=False)
    else:
        tok = Tokenizer(models.Unigram())
        tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        tr = trainers.UnigramTrainer(vocab_size=a.vocab, special_tokens=[EOT], unk_token=EOT, show_progress=False)
    t0 = time.perf_counter()
    tok.train_from_iterator(read_texts(a.files), trainer=tr)
    secs = time.perf_counter() - t0
    tok.save(a.out)
    print(json.dumps({"seconds": secs, "vocab": tok.get_vocab_size()}))


def train_spm(a):
    import sentencepiece as spm
    # sentencepiece reads sentences (lines) from text files; the conversion is not timed here
    # but is done in the same process, so it shows in the outer figures as a small share.
    txt = a.out + ".input.txt"
    with open(txt, "w", encoding="utf-8") as f:
        for t in read_texts(a.files):
            f.write(t.replace("\r", " "))
            f.write("\n")
    t0 = time.perf_counter()
    spm.SentencePieceTrainer.train(
        input=txt, model_prefix=a.out, model_type="bpe" if a.kind == "bpe" else "unigram",
        vocab_size=a.vocab, num_threads=a.threads, input_sentence_size=0, max_sentence_length=1 << 16,
        character_coverage=0.9995, byte_fallback=False, user_defined_symbols=[EOT],
        hard_vocab_limit=False, minloglevel=2)
    secs = time.perf_counter() - t0
    os.remove(txt)
    print(json.dumps({"seconds": secs}))


# ---------------------------------------------------------------------------------------------
# Quality: bytes per token on the held-out slice.

def bpt(a):
    texts = list(read_texts([a.heldout]))
    nbytes = sum(len(t.encode()) for t in texts)
    if a.engine == "ours":
        import skeinwork_cpp
        tok = skeinwork_cpp.Tokenizer(a.model)
        ntok = sum(len(ids) for ids in tok.encode_batch(texts))
    elif a.engine == "hf":
        from tokenizers import Tokenizer
        tok = Tokenizer.from_file(a.model)
        ntok = sum(len(e.ids) for e in tok.encode_batch(texts, add_special_tokens=False))
    else:
        import sentencepiece as spm
        sp = spm.SentencePieceProcessor(model_file=a.model)
        ntok = sum(len(ids) for ids in sp.encode(texts))
    print(json.dumps({"bytes": nbytes, "tokens": ntok, "bytes_per_token": nbytes / max(1, ntok)}))


# ---------------------------------------------------------------------------------------------
# Encoding speed.

def tiktoken_from_ours(path):
    """A tiktoken Encoding holding our byte-level vocabulary with ranks equal to our ids."""
    import tiktoken
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    dec = byte_decoder()
    specials = {t["content"]: t["id"] for t in data.get("added_tokens", [])}
    ranks = {}
    for tok, i in data["model"]["vocab"].items():
        if tok in specials:
            continue
        ranks[bytes(dec[c] for c in tok)] = i
    return tiktoken.Encoding(name="skeinwork-bench", pat_str=r"\s*\S+|\s+",
                             mergeable_ranks=ranks, special_tokens=specials)


def encode(a):
    texts = list(read_texts([a.heldout]))
    # Repeats the held-out text until it reaches --mb so short slices still give steady figures.
    base = list(texts)
    while sum(len(t) for t in texts) < a.mb * 1e6:
        texts.extend(base)
    nbytes = sum(len(t.encode()) for t in texts)
    if a.engine == "ours":
        import skeinwork_cpp
        tok = skeinwork_cpp.Tokenizer(a.model)
        # encode_batch spreads over every core unless told otherwise.
        cpu0, t0 = time.process_time(), time.perf_counter()
        ids = tok.encode_batch(texts, num_threads=a.threads)
        secs = time.perf_counter() - t0
    elif a.engine == "tiktoken":
        enc = tiktoken_from_ours(a.model)
        cpu0, t0 = time.process_time(), time.perf_counter()
        ids = enc.encode_ordinary_batch(texts, num_threads=a.threads)
        secs = time.perf_counter() - t0
    else:
        os.environ["RAYON_NUM_THREADS"] = str(a.threads)
        from tokenizers import Tokenizer, pre_tokenizers, Regex
        tok = Tokenizer.from_file(a.model)
        with open(a.model, encoding="utf-8") as f:
            pre = (json.load(f).get("pre_tokenizer") or {}).get("type")
        if pre == "ByteLevel":
            # The peer's ByteLevel step would split by its own regex; make it split like ours.
            tok.pre_tokenizer = pre_tokenizers.Sequence([
                pre_tokenizers.Split(pattern=Regex(r"\s*\S+|\s+"), behavior="isolated"),
                pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
        cpu0, t0 = time.process_time(), time.perf_counter()
        enc = tok.encode_batch_fast(texts, add_special_tokens=False) if hasattr(tok, "encode_batch_fast") \
            else tok.encode_batch(texts, add_special_tokens=False)
        secs = time.perf_counter() - t0
        ids = [e.ids for e in enc]
    cpu = time.process_time() - cpu0
    ntok = sum(len(x) for x in ids)
    res = {"seconds": secs, "cpu_seconds": cpu, "bytes": nbytes, "tokens": ntok}
    if a.ids_out:
        import hashlib
        h = hashlib.sha256()
        for x in ids[:len(base)]:
            h.update(json.dumps(list(x)).encode())
        res["ids_digest"] = h.hexdigest()
        with open(a.ids_out, "w") as f:
            json.dump([list(x) for x in ids[:len(base)]], f)
    print(json.dumps(res))


# ---------------------------------------------------------------------------------------------
# The typical "tokenize into .bin shards" script: a pool of tiktoken encoders, uint16 arrays.

_enc = None


def _init(path):
    global _enc
    _enc = tiktoken_from_ours(path)


def _encode_doc(text):
    ids = _enc.encode_ordinary(text)
    ids.append(_enc._special_tokens[EOT])
    return ids


def shards_script(a):
    import numpy as np
    from multiprocessing import Pool
    os.makedirs(a.out, exist_ok=True)
    t0 = time.perf_counter()
    total, shard, buf, n = 0, 0, [], 0
    shard_tokens = 50_000_000

    def flush():
        nonlocal shard, buf, n
        if buf:
            np.concatenate(buf).tofile(os.path.join(a.out, f"train_{shard:06d}.bin"))
            shard += 1
            buf, n = [], 0

    with Pool(a.threads, initializer=_init, initargs=(a.model,)) as pool:
        for ids in pool.imap(_encode_doc, read_texts(a.files), chunksize=16):
            arr = np.asarray(ids, dtype=np.uint16)
            buf.append(arr)
            n += len(arr)
            total += len(arr)
            if n >= shard_tokens:
                flush()
        flush()
    print(json.dumps({"seconds": time.perf_counter() - t0, "tokens": total}))


def read_pyarrow(a):
    import pyarrow.parquet as pq
    t0 = time.perf_counter()
    col = pq.read_table(a.files[0], columns=["text"], use_threads=a.threads > 1).column("text")
    secs = time.perf_counter() - t0
    nbytes = sum(len(c.buffers()[2]) if c.buffers()[2] is not None else 0 for c in col.chunks)
    print(json.dumps({"seconds": secs, "records": len(col), "text_bytes_buffer": nbytes}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("task")
    ap.add_argument("--kind", default="byte_bpe")
    ap.add_argument("--vocab", type=int, default=32000)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--out", default="")
    ap.add_argument("--model", default="")
    ap.add_argument("--engine", default="ours")
    ap.add_argument("--heldout", default="")
    ap.add_argument("--mb", type=float, default=0)
    ap.add_argument("--ids-out", default="")
    ap.add_argument("files", nargs="*")
    a = ap.parse_intermixed_args()
    {"train-hf": train_hf, "train-spm": train_spm, "bpt": bpt, "encode": encode,
     "shards-script": shards_script, "read-pyarrow": read_pyarrow}[a.task](a)


if __name__ == "__main__":
    main()
