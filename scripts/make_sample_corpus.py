#!/usr/bin/env python3
"""Assembles a small JSONL corpus from text already on this machine.

Sources, in a fixed order so the corpus is the same on every run: plain-text
documentation under /usr/share/doc (README, *.txt, *.md, copyright files) and
the docstrings of the running interpreter's standard library. Nothing is
downloaded. Usage: make_sample_corpus.py OUT_DIR [TARGET_MB] [PARTS]
"""
import ast
import gzip
import json
import os
import sys
import sysconfig

DOC_ROOT = "/usr/share/doc"
MAX_DOC_CHARS = 4000


def doc_texts():
    names = ("README", "readme", "copyright", "NEWS", "AUTHORS")
    suffixes = (".txt", ".md", ".rst")
    if not os.path.isdir(DOC_ROOT):
        return
    for base, dirs, files in os.walk(DOC_ROOT):
        dirs.sort()
        for name in sorted(files):
            if not (name.startswith(names) or name.endswith(suffixes)) or name.endswith(".gz"):
                continue
            path = os.path.join(base, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    text = f.read(1 << 20).decode("utf-8", errors="replace")
            except OSError:
                continue
            # Paragraph groups make documents of a few thousand characters.
            group = []
            size = 0
            for para in text.split("\n\n"):
                para = para.strip()
                if not para:
                    continue
                group.append(para)
                size += len(para)
                if size >= MAX_DOC_CHARS:
                    yield "\n\n".join(group)
                    group, size = [], 0
            if group:
                yield "\n\n".join(group)


def docstring_texts():
    stdlib = sysconfig.get_paths()["stdlib"]
    for base, dirs, files in os.walk(stdlib):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "test", "tests", "__pycache__"))
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            try:
                with open(os.path.join(base, name), "rb") as f:
                    tree = ast.parse(f.read())
            except (OSError, SyntaxError, ValueError):
                continue
            for node in ast.walk(tree):
                if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                    doc = ast.get_docstring(node)
                    if doc and len(doc) >= 40:
                        yield doc


def main():
    out_dir = sys.argv[1]
    target = int(float(sys.argv[2] if len(sys.argv) > 2 else 4) * (1 << 20))
    parts = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    size = 0
    # Documentation fills at most half; docstrings (always present) the rest.
    for source, budget in ((doc_texts(), target // 2), (docstring_texts(), target)):
        for text in source:
            line = json.dumps({"text": text}, ensure_ascii=False) + "\n"
            lines.append(line)
            size += len(line.encode("utf-8"))
            if size >= budget:
                break
    # Interleave the sources across parts so every part holds both kinds of text.
    for p in range(parts):
        chunk = "".join(lines[p::parts]).encode("utf-8")
        if p == parts - 1:
            path = os.path.join(out_dir, "part-%02d.jsonl.gz" % p)
            with gzip.GzipFile(path, "wb", mtime=0) as f:
                f.write(chunk)
        else:
            path = os.path.join(out_dir, "part-%02d.jsonl" % p)
            with open(path, "wb") as f:
                f.write(chunk)
    print("%d documents, %.1f MB of JSONL in %d files" % (len(lines), size / (1 << 20), parts))


if __name__ == "__main__":
    main()
