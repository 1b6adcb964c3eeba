"""The Python Tokenizer class: loading, encoding with specials, decoding, errors."""
import gc
import json
import threading

import pytest

import skeinwork_cpp


def byte_alphabet():
    printable = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(0x100 + extra)
            extra += 1
    return table


def write_byte_level(path, merges, specials=("<s>", "</s>", "<pad>")):
    table = byte_alphabet()
    vocab = {}
    for tok in list(specials) + [table[b] for b in range(256)]:
        vocab.setdefault(tok, len(vocab))
    for m in merges:
        left, right = m.split(" ")
        vocab.setdefault(left + right, len(vocab))
    doc = {
        "version": "1.0",
        "added_tokens": [{"id": vocab[s], "content": s, "special": True} for s in specials],
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False},
        "model": {"type": "BPE", "unk_token": "", "vocab": vocab, "merges": merges},
    }
    path.write_text(json.dumps(doc), encoding="utf-8")
    return vocab


@pytest.fixture
def bl(tmp_path):
    path = tmp_path / "tokenizer.json"
    vocab = write_byte_level(path, ["h e", "l l", "he ll", "hell o", "\u0120 w", "o r", "\u0120w or"])
    return skeinwork_cpp.Tokenizer(str(path)), vocab, str(path)


def test_load_and_path_lifecycle(tmp_path, bl):
    tok, vocab, path = bl
    assert skeinwork_cpp.Tokenizer().tokenizer_path == ""
    assert tok.tokenizer_path == path
    assert tok.vocab_size == len(vocab)
    assert tok.model_name == "BPE"
    missing = str(tmp_path / "missing.json")
    with pytest.raises(RuntimeError, match="^failed to read tokenizer file: " + missing + "$"):
        tok.load(missing)
    bad = tmp_path / "bad.json"
    bad.write_text('{"model":{"vocab":{"a":1.0}}}')
    with pytest.raises(RuntimeError, match="^failed to parse tokenizer.json: "):
        tok.load(str(bad))
    with pytest.raises(RuntimeError, match="^failed to read tokenizer file: "):
        tok.load(str(tmp_path))  # a directory
    assert tok.tokenizer_path == path
    assert tok.vocab_size == len(vocab)
    with pytest.raises(RuntimeError, match="failed to read tokenizer file"):
        skeinwork_cpp.Tokenizer(missing)
    empty = skeinwork_cpp.Tokenizer()
    assert empty.encode("hello") == [] and empty.decode([1, 2]) == "" and empty.vocab_size == 0


def test_encode_specials_and_errors(bl):
    tok, vocab, _ = bl
    assert tok.encode("", bos_token="<s>", eos_token="</s>") == [vocab["<s>"], vocab["</s>"]]
    ids = tok.encode("hello world", "<s>", "</s>")
    assert ids == [vocab["<s>"], vocab["hello"], vocab["\u0120wor"], vocab["l"], vocab["d"], vocab["</s>"]]
    with pytest.raises(RuntimeError, match="^eos token not found in tokenizer: </x>$"):
        tok.encode("text", eos_token="</x>")
    with pytest.raises(RuntimeError, match="^bos token not found in tokenizer: <b>$"):
        tok.encode_batch(["a"], bos_token="<b>", eos_token="</x>")
    # Text spelling a special token is encoded like any other text.
    assert vocab["<s>"] not in tok.encode("<s>")
    assert tok.token_to_id("<pad>") == vocab["<pad>"]
    assert tok.token_to_id("nope") is None
    assert tok.id_to_token(vocab["hello"]) == "hello"
    assert tok.id_to_token(10**6) == ""


def test_batch_cache_and_round_trip(bl):
    tok, vocab, _ = bl
    texts = ["hello world", "", "  two  spaces\n\tand tabs ", "caf\u00e9 \u4e2d\u6587 \U0001F600"]
    batch = tok.encode_batch(texts, eos_token="</s>")
    assert batch == [tok.encode(t, eos_token="</s>") for t in texts]
    assert tok.encode_batch([]) == []
    assert tok.encode_batch(texts, reset_cache=True) == tok.encode_batch(texts)
    for text in texts:
        assert tok.decode(tok.encode(text), clean_up_tokenization_spaces=False) == text
    assert tok.decode(tok.encode("  two  spaces\n\tand tabs ")) == "two spaces and tabs"
    assert tok.decode_batch([tok.encode("a b"), [], [vocab["</s>"]]], skip_special_tokens=True) == ["a b", "", ""]
    assert tok.decode([vocab["<s>"], vocab["hello"]], skip_special_tokens=False) == "<s>hello"


def test_id_lists_survive_being_dropped(bl):
    # The ints of a list of ids are shared with every other list; dropping
    # lists must never free them.
    tok, _, _ = bl
    texts = ["hello world", "caf\u00e9 \u4e2d\u6587 \U0001F600", "  two  spaces"] * 40
    expected = json.loads(json.dumps(tok.encode_batch(texts)))
    for _ in range(20):
        dropped = [tok.encode_batch(texts), tok.encode(texts[1])]
        del dropped
        gc.collect()
    assert tok.encode_batch(texts) == expected
    assert all(type(i) is int for row in expected for i in row)


def test_ids_outside_32_bits_and_invalid_utf8(bl):
    tok, _, _ = bl
    for bad in ([-1], [2**32], [1.5]):
        with pytest.raises(TypeError):
            tok.decode(bad)
    with pytest.raises(TypeError):
        tok.id_to_token(-1)
    assert tok.decode([2**32 - 1]) == ""
    # The first byte of a two-byte character alone is not valid UTF-8.
    first_byte = tok.encode("\u00e9")[0]
    with pytest.raises(UnicodeDecodeError):
        tok.decode([first_byte])


def test_reload_replaces_vocabulary_and_empties_cache(tmp_path, bl):
    tok, vocab, _ = bl
    before = tok.encode("hello")
    other = tmp_path / "other.json"
    other_vocab = write_byte_level(other, [], specials=("<unk>",))
    tok.load(str(other))
    assert tok.tokenizer_path == str(other)
    after = tok.encode("hello")
    assert after != before
    assert after == [other_vocab[c] for c in "hello"]


def test_one_object_shared_by_threads(bl):
    # Encoding releases the interpreter lock; the object must stay consistent
    # when several threads use it at once.
    tok, _, _ = bl
    texts = ["hello world %d times" % i for i in range(200)]
    expected = [tok.encode(t) for t in texts]
    errors = []

    def work():
        for _ in range(20):
            if tok.encode_batch(texts, reset_cache=True) != expected:
                errors.append("mismatch")
            tok.decode_batch(expected)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
