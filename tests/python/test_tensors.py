# Tensor-producing methods of Tokenizer, run under the interpreter that has torch.
import gzip
import json
import os
import subprocess
import sys

import pytest

import skeinwork_cpp
from test_tokenizer import write_byte_level

pytestmark = pytest.mark.torch


@pytest.fixture
def torch():
    # Imported here so that collecting this file needs no torch.
    import torch
    return torch


@pytest.fixture
def tok(tmp_path):
    path = tmp_path / "tokenizer.json"
    write_byte_level(path, ["h e", "l l", "he ll", "hell o", "\u0120 w", "o r", "\u0120w or"])
    return skeinwork_cpp.Tokenizer(str(path))


def write_jsonl(path, texts, field="text"):
    with open(path, "w", encoding="utf-8") as f:
        for t in texts:
            f.write(json.dumps({field: t}) + "\n")
    return str(path)


@pytest.mark.parametrize("name,element", [
    ("int64", "int64"), ("LONG", "int64"), ("Long", "int64"),
    ("int32", "int32"), ("INT32", "int32"),
    ("int16", "int16"), ("Short", "int16"),
    ("uint8", "uint8"), ("UInt8", "uint8"),
])
def test_dtype_names(torch, tok, name, element):
    dtype = getattr(torch, element)
    text = "a b"  # ids below 256, so uint8 holds them
    t = tok.encode_to_torch(text, dtype=name)
    assert t.dtype == dtype and t.dim() == 1
    assert t.tolist() == tok.encode(text)
    batch = tok.encode_batch_to_torch([text], dtype=name)
    assert batch["input_ids"].dtype == dtype and batch["lengths"].dtype == torch.int64


@pytest.mark.parametrize("name", ["float32", "int8", "", " int64", "int64\u0130"])
def test_unsupported_dtype(tok, tmp_path, name):
    expected = "^unsupported torch dtype: " + name + "$"
    with pytest.raises(RuntimeError, match=expected):
        tok.encode_to_torch("abc", dtype=name)
    with pytest.raises(RuntimeError, match=expected):
        tok.encode_batch_to_torch(["abc"], dtype=name)
    with pytest.raises(RuntimeError, match=expected):
        tok.tokenize_inputs_to_torch([write_jsonl(tmp_path / "a.jsonl", ["x"])], dtype=name)


def test_encode_to_torch_specials_and_torch_errors(tok):
    ids = tok.encode_to_torch("", bos_token="<s>", eos_token="</s>")
    assert ids.tolist() == [tok.token_to_id("<s>"), tok.token_to_id("</s>")]
    assert tok.encode_to_torch("").tolist() == []
    with pytest.raises(RuntimeError, match="^eos token not found in tokenizer: </x>$"):
        tok.encode_to_torch("abc", eos_token="</x>")
    with pytest.raises(RuntimeError, match="^bos token not found in tokenizer: <b>$"):
        tok.encode_batch_to_torch(["abc"], bos_token="<b>")
    # A value that does not fit the element type fails inside torch itself.
    with pytest.raises(RuntimeError, match="overflow"):
        tok.encode_batch_to_torch(["a", ""], pad_id=70000, dtype="int16")
    assert skeinwork_cpp.Tokenizer().encode_to_torch("abc").tolist() == []


def test_padding_with_negative_pad_id(tok):
    out = tok.encode_batch_to_torch(["a b c", "", "hello"], eos_token="</s>", pad_id=-1)
    assert list(out.keys()) == ["input_ids", "lengths"]
    rows = [tok.encode(t, eos_token="</s>") for t in ["a b c", "", "hello"]]
    n = max(len(r) for r in rows)
    assert out["input_ids"].shape == (3, n)
    assert out["input_ids"].tolist() == [r + [-1] * (n - len(r)) for r in rows]
    assert out["lengths"].tolist() == [len(r) for r in rows]

    without_eos = tok.encode_batch_to_torch(["a b c", ""], pad_id=-1)
    n = len(tok.encode("a b c"))
    assert without_eos["input_ids"].tolist()[1] == [-1] * n
    assert without_eos["lengths"].tolist() == [n, 0]


def test_empty_batch(torch, tok):
    out = tok.encode_batch_to_torch([], dtype="int32")
    assert out["input_ids"].shape == (0,) and out["input_ids"].dtype == torch.int32
    assert out["lengths"].shape == (0,) and out["lengths"].dtype == torch.int64
    # Only empty texts: rows of length zero.
    out = tok.encode_batch_to_torch(["", ""])
    assert out["input_ids"].shape == (2, 0) and out["lengths"].tolist() == [0, 0]


def test_tokenize_inputs_over_several_files(torch, tok, tmp_path):
    first = write_jsonl(tmp_path / "a.jsonl", ["hi", "hello world", "caf\u00e9 \u4e2d\u6587 long"])
    second = str(tmp_path / "b.json")
    with open(second, "w", encoding="utf-8") as f:
        json.dump([{"body": "ab"}, {"body": "hello there"}, {"other": "no field"}], f, indent=1)
    third = str(tmp_path / "c.jsonl.gz")
    with gzip.open(third, "wt", encoding="utf-8") as f:
        f.write(json.dumps({"body": "world wide"}) + "\n")
    second_field = write_jsonl(tmp_path / "d.jsonl", ["abcdef", "x"], field="body")

    out = tok.tokenize_inputs_to_torch([first], min_chars=5, eos_token="</s>", dtype="int32")
    assert list(out.keys()) == ["token_ids", "doc_offsets", "doc_lengths", "num_docs", "num_skipped", "sources"]
    kept = ["hello world", "caf\u00e9 \u4e2d\u6587 long"]
    expected = [tok.encode(t, eos_token="</s>") for t in kept]
    assert out["num_docs"] == 2 and out["num_skipped"] == 1
    assert out["token_ids"].dtype == torch.int32
    assert out["token_ids"].tolist() == expected[0] + expected[1]
    assert out["doc_lengths"].tolist() == [len(e) for e in expected]
    assert out["doc_offsets"].tolist() == [0, len(expected[0]), len(expected[0]) + len(expected[1])]
    assert out["doc_offsets"].dtype == torch.int64 and out["doc_lengths"].dtype == torch.int64
    assert out["sources"] == [first, first]

    # max_chars cuts by code points, not bytes; min_chars is checked before the cut.
    out = tok.tokenize_inputs_to_torch([second, third, second_field], text_field="body",
                                       min_chars=2, max_chars=3, bos_token="<s>")
    kept = ["ab", "hel", "wor", "abc"]
    expected = [tok.encode(t, bos_token="<s>") for t in kept]
    assert out["token_ids"].tolist() == sum(expected, [])
    assert out["num_docs"] == 4 and out["num_skipped"] == 1
    assert out["sources"] == [second, second, third, second_field]
    offsets = out["doc_offsets"].tolist()
    for i, e in enumerate(expected):
        assert out["token_ids"][offsets[i]:offsets[i + 1]].tolist() == e

    cut = tok.tokenize_inputs_to_torch([first], max_chars=5)
    assert cut["token_ids"].tolist() == sum((tok.encode(t) for t in ["hi", "hello", "caf\u00e9 "]), [])
    whole = tok.tokenize_inputs_to_torch([first], max_chars=0, min_chars=0)
    assert whole["num_docs"] == 3


def test_duplicate_inputs_are_read_once(tok, tmp_path):
    path = write_jsonl(tmp_path / "a.jsonl", ["hello", "world"])
    out = tok.tokenize_inputs_to_torch([path, "file://" + path, path])
    assert out["num_docs"] == 2 and out["sources"] == [path, path]


def test_tokenize_inputs_empty_and_failures(tok, tmp_path):
    out = tok.tokenize_inputs_to_torch([])
    assert out["num_docs"] == 0 and out["num_skipped"] == 0 and out["sources"] == []
    assert out["token_ids"].tolist() == [] and out["doc_offsets"].tolist() == [0]
    assert out["doc_lengths"].tolist() == []

    missing = str(tmp_path / "missing.jsonl")
    # Special tokens are resolved before any input is looked at.
    with pytest.raises(RuntimeError, match="^eos token not found in tokenizer: </x>$"):
        tok.tokenize_inputs_to_torch([missing], eos_token="</x>")
    with pytest.raises(RuntimeError, match="input does not exist: " + missing):
        tok.tokenize_inputs_to_torch([missing])

    good = write_jsonl(tmp_path / "good.jsonl", ["hello"])
    broken = tmp_path / "broken.json.gz"
    broken.write_bytes(b"\x1f\x8b\x08\x00 not really gzip")
    with pytest.raises(RuntimeError) as info:
        tok.tokenize_inputs_to_torch([good, str(broken)])
    assert str(broken) in str(info.value)


@pytest.fixture
def http_root(tmp_path):
    # The corpus call keeps the interpreter lock while downloading, so the
    # server must live in another process.
    root = tmp_path / "served"
    root.mkdir()
    server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1",
                               "--directory", str(root), "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()  # "Serving HTTP on 127.0.0.1 port N (...) ..."
        port = int(line.split(" port ")[1].split()[0])
        yield root, "http://127.0.0.1:%d/" % port
    finally:
        server.kill()
        server.wait()


def test_http_inputs_land_in_the_temp_cache(tok, tmp_path, monkeypatch, http_root):
    root, base = http_root
    write_jsonl(root / "web.jsonl", ["hello", "world"])
    temp = tmp_path / "tmp"
    temp.mkdir(mode=0o700)
    monkeypatch.setenv("TMPDIR", str(temp))
    local = write_jsonl(tmp_path / "local.jsonl", ["hi"])

    url = base + "web.jsonl"
    out = tok.tokenize_inputs_to_torch([url, local, url])
    assert out["sources"] == [url, url, local]
    assert out["token_ids"].tolist() == sum((tok.encode(t) for t in ["hello", "world", "hi"]), [])
    cached = os.listdir(temp / "skeinwork_cpp" / "remote_inputs")
    assert len(cached) == 1 and cached[0].endswith(".jsonl")

    with pytest.raises(RuntimeError):
        tok.tokenize_inputs_to_torch([base + "absent.jsonl"])


def test_http_inputs_refuse_a_shared_cache(tok, tmp_path, monkeypatch, http_root):
    root, base = http_root
    write_jsonl(root / "web.jsonl", ["hello"])
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)  # writable by everyone, without the sticky bit
    monkeypatch.setenv("TMPDIR", str(shared))
    with pytest.raises(RuntimeError, match="^unsafe remote cache dir parent .*: " + str(shared) + "$"):
        tok.tokenize_inputs_to_torch([base + "web.jsonl"])
    # Local inputs never touch the cache.
    assert tok.tokenize_inputs_to_torch([write_jsonl(tmp_path / "a.jsonl", ["hi"])])["num_docs"] == 1


@pytest.mark.parametrize("dtype,element", [("int64", "int64"), ("int32", "int32"), ("short", "int16"),
                                           ("uint8", "uint8")])
def test_tensors_from_buffers_equal_the_lists(torch, tok, tmp_path, dtype, element):
    # Big enough to be spread over threads; ids of this vocabulary fit uint8 only for short texts.
    texts = ["hello world %d" % (i % 7) * (1 + i % 5) for i in range(400)] + ["", "a b c"]
    if element == "uint8":
        texts = ["a b", "", "c"]
    rows = [tok.encode(t, eos_token="</s>") for t in texts]
    longest = max(len(r) for r in rows)
    out = tok.encode_batch_to_torch(texts, eos_token="</s>", pad_id=3, dtype=dtype)
    assert out["input_ids"].dtype == getattr(torch, element)
    assert out["input_ids"].tolist() == [r + [3] * (longest - len(r)) for r in rows]
    assert out["lengths"].tolist() == [len(r) for r in rows]
    one = tok.encode_to_torch(texts[0], eos_token="</s>", dtype=dtype)
    assert one.dtype == getattr(torch, element) and one.tolist() == rows[0]
    corpus = tmp_path / "c.jsonl"
    write_jsonl(corpus, texts)
    got = tok.tokenize_inputs_to_torch([corpus], min_chars=0, eos_token="</s>", dtype=dtype)
    assert got["token_ids"].tolist() == sum((r for t, r in zip(texts, rows) if t), [])
    assert got["sources"][0] == str(corpus)


def test_tensor_values_outside_the_element_type(torch, tok):
    big = tok.token_to_id("\u0120wor")
    assert big > 255
    with pytest.raises(RuntimeError, match="overflow"):
        tok.encode_to_torch(" wor", dtype="uint8")
    with pytest.raises(RuntimeError, match="overflow"):
        tok.encode_batch_to_torch(["a", ""], pad_id=-1, dtype="uint8")
    # No row is padded, so the pad value is never stored and may be anything.
    assert tok.encode_batch_to_torch(["a"], pad_id=-1, dtype="uint8")["input_ids"].tolist() == [[tok.encode("a")[0]]]
