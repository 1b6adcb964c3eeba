"""Long whitespace-free pieces (where BPE encoding takes the linear search) get
the ids of the PyPI `tokenizers` package for vocabularies it trained, with
merges in training order and with merges moved out of order (which the
encoder refuses for the search and encodes by merge rounds)."""
import json
import random

import pytest

import skeinwork_cpp

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Regex  # noqa: E402
from tokenizers import Tokenizer as PeerTokenizer  # noqa: E402
from tokenizers import models, pre_tokenizers, trainers  # noqa: E402

SYLLABLES = ["ka", "to", "ri", "mon", "sel", "qu", "_", "ex", "in", "or", "42", "0x", "中文", "日本語",
             "ни", "ка", "straße", "é", "th", "ing", "()", "😀"]


def corpus(seed, count):
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        words = ["".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 5))) for _ in range(rng.randint(1, 12))]
        lines.append(" ".join(words))
    return lines


def long_texts(seed):
    # Only characters of the training text: in whitespace mode a character
    # the model cannot spell empties its piece here, where the peer writes
    # the unknown token.
    rng = random.Random(seed)
    texts = ["a" * 500, "ka" * 300, "中" * 200, "中文日本語" * 40, "x\u00e9" * 100, "_42_0x" * 50,
             "".join(rng.choice("中文日本語") for _ in range(400))]
    for _ in range(40):
        # Words run together: pieces of hundreds of bytes.
        texts.append("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(20, 120))) + " " +
                     "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 8))))
    return texts


def our_split():
    # Cuts like our pre-tokenizer: a whitespace run goes to the following word.
    return pre_tokenizers.Sequence([pre_tokenizers.Split(pattern=Regex(r"\s*\S+|\s+"), behavior="isolated"),
                                    pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])


def train(byte_level):
    if byte_level:
        peer = PeerTokenizer(models.BPE())
        peer.pre_tokenizer = our_split()
        trainer = trainers.BpeTrainer(vocab_size=900, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                      show_progress=False)
    else:
        peer = PeerTokenizer(models.BPE(unk_token="<unk>"))
        peer.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        trainer = trainers.BpeTrainer(vocab_size=700, special_tokens=["<unk>"], show_progress=False)
    peer.train_from_iterator(corpus(1, 3000), trainer)
    return peer


def out_of_order(doc, seed):
    """The same vocabulary with some late merges moved to the front."""
    rng = random.Random(seed)
    merges = doc["model"]["merges"]
    moved = [merges.pop(rng.randrange(len(merges) // 2, len(merges))) for _ in range(5)]
    doc["model"]["merges"] = moved + merges
    return doc


@pytest.mark.parametrize("byte_level", [True, False], ids=["byte_level", "whitespace"])
@pytest.mark.parametrize("reorder", [False, True], ids=["training_order", "out_of_order"])
def test_long_pieces_match_the_peer(tmp_path, byte_level, reorder):
    peer = train(byte_level)
    doc = json.loads(peer.to_str())
    if reorder:
        doc = out_of_order(doc, 7)
        peer = PeerTokenizer.from_str(json.dumps(doc))
    if byte_level:
        peer.pre_tokenizer = our_split()
    if byte_level:
        # Our reader knows this split as the byte-level pre-tokenizer itself.
        doc["pre_tokenizer"] = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                                "use_regex": False}
    path = tmp_path / "peer.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    ours = skeinwork_cpp.Tokenizer(str(path))
    for text in long_texts(3):
        assert ours.encode(text) == peer.encode(text, add_special_tokens=False).ids, text[:60]
