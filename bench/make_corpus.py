#!/usr/bin/env python3
"""Builds the peer-benchmark corpus from documentation installed by Debian packages.

Real text comes from the kernel's Documentation tree (linux-source), manual pages in a dozen
languages (manpages-*), the Python documentation (python3-doc) and the Debian Administrator's
Handbook (debian-handbook); bench/setup.sh installs them. The same packages and the same
--seed give byte-identical output. Nothing is downloaded here.

Output (under bench/out/corpus by default):
  train/part_NNNN.jsonl   the corpus, --mb in total, {"id": ..., "src": ..., "text": ...} a line
  heldout.jsonl           real documents kept out of train/ (quality and encoding checks)
  heldout_en.jsonl        the held-out documents of English sources
  sample.jsonl(.gz/.xz/.parquet)  one part of the corpus in the other input forms
  stats.json              provenance and statistics
"""
from __future__ import annotations

import argparse
import glob
import gzip
import html
import json
import lzma
import os
import random
import re
import subprocess
import sys
import tarfile
import unicodedata

MAX_DOC_CHARS = 16000  # below the tools' default 20000-code-point cut, so nothing is truncated
PART_BYTES = 64 << 20

# ---------------------------------------------------------------------------------------------
# Text extraction, one source kind at a time. Each yields (source label, plain text).

_ROFF_ESCAPES = [
    (re.compile(r"\\f(\[[^\]]*\]|\(..|.)"), ""),
    (re.compile(r"\\s[+-]?\d"), ""),
    (re.compile(r"\\\*(\[[^\]]*\]|\(..|.)"), ""),
    (re.compile(r"\\\((em|en)"), "-"),
    (re.compile(r"\\\((lq|rq|dq)"), '"'),
    (re.compile(r"\\\((aq|oq|cq)"), "'"),
    (re.compile(r"\\\(bu"), "*"),
    (re.compile(r"\\\(..|\\\[[^\]]*\]"), ""),
    (re.compile(r"\\[-e]"), lambda m: "-" if m.group(0) == "\\-" else "\\"),
    (re.compile(r"\\[&|^%:]"), ""),
    (re.compile(r"\\ "), " "),
    (re.compile(r"\\c$"), ""),
]
_ROFF_TEXT_MACROS = {"SH", "SS", "B", "I", "BI", "BR", "IB", "IR", "RB", "RI", "TP", "IP", "Nm",
                     "Nd", "Sh", "Ss", "Fl", "Ar", "Pa", "It", "Xr", "Dv", "Em", "Sy", "Li", "Cm"}


def roff_to_text(src: str) -> str:
    """Keeps the prose of a manual page: drops requests and comments, keeps macro arguments."""
    out = []
    for line in src.splitlines():
        if line.startswith(('.\\"', "'\\\"", '.\\\\"')):
            continue
        if line.startswith((".", "'")):
            parts = line[1:].strip().split(None, 1)
            if not parts:
                out.append("")
                continue
            if parts[0] in ("PP", "P", "LP", "sp", "br"):
                out.append("")
                continue
            if parts[0] in _ROFF_TEXT_MACROS and len(parts) > 1:
                line = parts[1].replace('"', "")
            else:
                continue
        for rx, rep in _ROFF_ESCAPES:
            line = rx.sub(rep, line)
        out.append(line.rstrip())
    return "\n".join(out)


_TAG = re.compile(r"<[^>]+>")
_DROP_BLOCKS = re.compile(r"<(script|style|head)\b.*?</\1>", re.S | re.I)
_BLOCK_END = re.compile(r"</(p|div|h[1-6]|li|pre|tr|dt|dd|table|section)>", re.I)


def html_to_text(src: str) -> str:
    src = _DROP_BLOCKS.sub("", src)
    src = _BLOCK_END.sub("\n\n", src)
    src = html.unescape(_TAG.sub("", src))
    return re.sub(r"[ \t]+\n", "\n", src)


def kernel_docs(cache_dir: str):
    """Documentation/ of the kernel source tarball, extracted once into cache_dir."""
    tarballs = sorted(glob.glob("/usr/src/linux-source-*.tar.*"))
    if not tarballs:
        return
    target = os.path.join(cache_dir, "kernel-docs")
    stamp = os.path.join(target, ".done")
    if not os.path.exists(stamp):
        os.makedirs(target, exist_ok=True)
        with tarfile.open(tarballs[-1], "r|*") as tar:
            for member in tar:
                name = member.name
                if "/Documentation/" not in name or not member.isfile():
                    continue
                if not name.endswith((".rst", ".txt")) and "." in os.path.basename(name):
                    continue
                data = tar.extractfile(member).read()
                rel = name.split("/Documentation/", 1)[1]
                path = os.path.join(target, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(data)
        open(stamp, "w").close()
    for path in sorted(glob.glob(os.path.join(target, "**", "*"), recursive=True)):
        if os.path.isfile(path) and not path.endswith(".done"):
            with open(path, "rb") as f:
                yield "linux-source Documentation", f.read().decode("utf-8", "replace")


def manual_pages():
    for path in sorted(glob.glob("/usr/share/man/**/*.gz", recursive=True)):
        rel = path[len("/usr/share/man/"):]
        lang = rel.split("/", 1)[0]
        lang = "en" if lang.startswith("man") else lang
        try:
            with gzip.open(path, "rb") as f:
                raw = f.read()
        except (OSError, EOFError):
            continue
        text = raw.decode("utf-8", "replace")
        if text.startswith(".so ") and len(text) < 200:
            continue  # a link to another page
        yield f"man pages ({lang})", roff_to_text(text)


def html_docs(root: str, label: str):
    for path in sorted(glob.glob(os.path.join(root, "**", "*.html"), recursive=True)):
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        sub = os.path.relpath(path, root).split(os.sep)
        lang = sub[0] if label == "debian-handbook" and len(sub) > 1 else ""
        yield (f"{label} ({lang})" if lang else label), html_to_text(text)


def all_sources(cache_dir: str):
    yield from kernel_docs(cache_dir)
    yield from manual_pages()
    roots = sorted({os.path.realpath(p) for p in glob.glob("/usr/share/doc/python3.*/html")})
    for root in roots:
        yield from html_docs(root, "python3-doc")
    if os.path.isdir("/usr/share/doc/debian-handbook/html"):
        yield from html_docs("/usr/share/doc/debian-handbook/html", "debian-handbook")


# ---------------------------------------------------------------------------------------------
# Cutting text into documents.

_BLANKS = re.compile(r"\n[ \t]*\n+")


def cut_documents(text: str, rng: random.Random):
    """Groups paragraphs into documents of a log-normal length (median about 2.5 KB)."""
    text = unicodedata.normalize("NFC", text.replace("\r\n", "\n"))
    paras = [p.strip("\n") for p in _BLANKS.split(text)]
    paras = [p for p in paras if len(p.strip()) > 1]
    doc, size = [], 0
    want = min(MAX_DOC_CHARS, int(rng.lognormvariate(7.8, 0.9)))
    for p in paras:
        if len(p) > MAX_DOC_CHARS:
            p = p[:MAX_DOC_CHARS]
        if doc and size + len(p) > want:
            yield "\n\n".join(doc)
            doc, size = [], 0
            want = min(MAX_DOC_CHARS, int(rng.lognormvariate(7.8, 0.9)))
        doc.append(p)
        size += len(p) + 2
    if doc and size > 200:
        yield "\n\n".join(doc)


def script_of(ch: str) -> str:
    o = ord(ch)
    if o < 0x80:
        return "ascii"
    if 0x400 <= o < 0x530:
        return "cyrillic"
    if 0x3040 <= o < 0x3100 or 0x4E00 <= o < 0xA000 or 0x3400 <= o < 0x4DC0 or 0xFF00 <= o < 0xFFF0:
        return "cjk"
    if o < 0x250:
        return "latin (non-ASCII)"
    return "other"


class Writer:
    """Writes JSON Lines parts of PART_BYTES each."""

    def __init__(self, out_dir: str):
        self.dir = out_dir
        os.makedirs(out_dir, exist_ok=True)
        self.index, self.f, self.part_bytes, self.total, self.docs = -1, None, 0, 0, 0
        self.paths = []

    def write(self, line: bytes):
        if self.f is None or self.part_bytes >= PART_BYTES:
            if self.f:
                self.f.close()
            self.index += 1
            path = os.path.join(self.dir, f"part_{self.index:04d}.jsonl")
            self.paths.append(path)
            self.f = open(path, "wb")
            self.part_bytes = 0
        self.f.write(line)
        self.part_bytes += len(line)
        self.total += len(line)
        self.docs += 1

    def close(self):
        if self.f:
            self.f.close()


ENGLISH_SOURCES = ("linux-source Documentation", "man pages (en)", "python3-doc", "debian-handbook (en-US)")


def doc_line(doc_id: str, src: str, text: str) -> bytes:
    return (json.dumps({"id": doc_id, "src": src, "text": text}, ensure_ascii=False) + "\n").encode()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=int, default=1024, help="corpus size in MB (default 1024)")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "out", "corpus"))
    ap.add_argument("--heldout-mb", type=float, default=4.0, help="held-out real text (default 4 MB)")
    ap.add_argument("--sample-mb", type=int, default=64, help="size of the .gz/.xz/.parquet copies")
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    out = os.path.abspath(args.out)
    cache = os.path.join(os.path.dirname(out), "corpus-cache")
    os.makedirs(cache, exist_ok=True)
    train_dir = os.path.join(out, "train")
    for old in glob.glob(os.path.join(train_dir, "*.jsonl")):
        os.remove(old)
    target = args.mb << 20

    # All real documents are gathered, then shuffled, so any leading slice of the corpus (and the
    # held-out slice) mixes every source and language. Each is written once; every 40th goes to
    # the held-out slice until that is full. The scaled-up rest re-mixes their paragraphs.
    stats = {"sources": {}, "scripts": {}}
    gathered = []
    for src, text in all_sources(cache):
        for doc in cut_documents(text, rng):
            s = stats["sources"].setdefault(src, {"docs": 0, "bytes": 0})
            s["docs"] += 1
            s["bytes"] += len(doc.encode())
            gathered.append((src, doc))
    rng.shuffle(gathered)
    writer = Writer(train_dir)
    heldout = open(os.path.join(out, "heldout.jsonl"), "wb")
    # The held-out documents of English sources, for figures on English text alone.
    heldout_en = open(os.path.join(out, "heldout_en.jsonl"), "wb")
    heldout_bytes, heldout_docs = 0, 0
    real_docs = []  # (source, text) of documents kept for train/
    for n, (src, doc) in enumerate(gathered, 1):
        if n % 40 == 0 and heldout_bytes < args.heldout_mb * (1 << 20):
            line = doc_line(f"h{heldout_docs}", src, doc)
            heldout.write(line)
            if src in ENGLISH_SOURCES:
                heldout_en.write(line)
            heldout_bytes += len(line)
            heldout_docs += 1
            continue
        if writer.total < target:
            writer.write(doc_line(f"r{n}", src, doc))
        real_docs.append((src, doc))
        if n % 97 == 0:
            for ch in doc[::7]:
                k = script_of(ch)
                stats["scripts"][k] = stats["scripts"].get(k, 0) + 1
    del gathered
    heldout.close()
    heldout_en.close()
    real_bytes = writer.total
    if not real_docs:
        print("make_corpus: no documentation found; run bench/setup.sh first", file=sys.stderr)
        return 1

    # Scale up: new documents made of paragraphs of two real documents of the same source, so the
    # language mix stays that of the real text while no document repeats verbatim.
    by_src = {}
    for i, (src, _) in enumerate(real_docs):
        by_src.setdefault(src, []).append(i)
    k = 0
    while writer.total < target:
        a = rng.randrange(len(real_docs))
        src = real_docs[a][0]
        b = rng.choice(by_src[src])
        pa = real_docs[a][1].split("\n\n")
        pb = real_docs[b][1].split("\n\n")
        mix = pa[: max(1, len(pa) // 2)] + pb[len(pb) // 2:]
        text = "\n\n".join(mix)[:MAX_DOC_CHARS]
        writer.write(doc_line(f"s{k}", src, text))
        k += 1
    writer.close()

    # Other input forms of the first part (or of its first sample-mb).
    sample = os.path.join(out, "sample.jsonl")
    with open(writer.paths[0], "rb") as src_f, open(sample, "wb") as dst:
        left = args.sample_mb << 20
        for line in src_f:
            if left <= 0:
                break
            dst.write(line)
            left -= len(line)
    for tool, ext in (("gzip", ".gz"), ("xz", ".xz")):
        with open(sample + ext, "wb") as f:
            subprocess.run([tool, "-6", "-c", "-n", sample] if tool == "gzip" else [tool, "-6", "-c", "-T1", sample],
                           stdout=f, check=True)
    import pyarrow as pa_mod
    import pyarrow.parquet as pq
    with open(sample, "rb") as f:
        rows = [json.loads(l) for l in f]
    table = pa_mod.table({"id": [r["id"] for r in rows], "text": [r["text"] for r in rows]})
    pq.write_table(table, sample.replace(".jsonl", ".parquet"), compression="snappy",
                   use_dictionary=False, row_group_size=8192)

    stats.update({
        "seed": args.seed,
        "total_bytes": writer.total, "total_docs": writer.docs, "parts": len(writer.paths),
        "real_bytes_in_train": real_bytes, "real_docs": len(real_docs),
        "real_bytes_available": sum(v["bytes"] for v in stats["sources"].values()),
        "scaled_docs": k, "heldout_bytes": heldout_bytes, "heldout_docs": heldout_docs,
        "sample_bytes": os.path.getsize(sample),
        "sample_gz_bytes": os.path.getsize(sample + ".gz"),
        "sample_xz_bytes": os.path.getsize(sample + ".xz"),
        "sample_parquet_bytes": os.path.getsize(sample.replace(".jsonl", ".parquet")),
    })
    lengths = sorted(len(d.encode()) for _, d in real_docs)
    stats["doc_bytes_p10_p50_p90"] = [lengths[len(lengths) // 10], lengths[len(lengths) // 2],
                                       lengths[len(lengths) * 9 // 10]]
    with open(os.path.join(out, "stats.json"), "w") as f:
        json.dump(stats, f, indent=1, sort_keys=True)
    print(f"make_corpus: {writer.total / 1e6:.1f} MB in {len(writer.paths)} parts "
          f"({real_bytes / 1e6:.1f} MB real, {len(real_docs)} real docs, {k} scaled-up docs), "
          f"held out {heldout_bytes / 1e6:.1f} MB; {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
