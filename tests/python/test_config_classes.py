# TrainConfig / TrainerKind: defaults, copying properties and strict types.
import pytest

import skeinwork_cpp as sw


def test_trainer_kind_members():
    kinds = sw.TrainerKind
    assert [(k, int(v)) for k, v in kinds.__members__.items()] == [
        ("byte_bpe", 0), ("bpe", 1), ("wordpiece", 2), ("unigram", 3)]
    assert int(kinds.unigram) == 3
    assert kinds.bpe.name == "bpe" and kinds.bpe.value == 1
    assert kinds.bpe == kinds.bpe and kinds.bpe != kinds.unigram
    assert str(kinds.bpe) == "TrainerKind.bpe"
    assert not hasattr(sw, "bpe")


TRAIN_DEFAULTS = {
    "env_path": ".env", "data_glob": "", "data_list": "", "input_entries": [],
    "text_field": "text", "output_json": "tokenizer.json", "output_vocab": "vocab.json",
    "output_merges": "merges.txt", "unk_token": "<|endoftext|>",
    "special_tokens": ["<|endoftext|>"], "vocab_size": 50000, "min_freq": 2,
    "min_pair_freq": 2, "chunk_files": 1, "chunk_docs": 20000, "top_k": 200000,
    "max_chars_per_doc": 20000, "threads": 0, "progress_interval_ms": 1000,
    "max_memory_mb": 0, "pair_max_entries": 0, "records_per_chunk": 5000,
    "queue_capacity": 0, "max_token_length": 16, "unigram_em_iters": 4,
    "unigram_seed_multiplier": 4, "unigram_prune_ratio": 0.75,
    "wordpiece_continuing_prefix": "##", "prescan_records": False,
    "chunk_dir": "artifacts/bpe/chunks", "resume": True, "write_vocab": True,
    "write_merges": True,
}


def test_train_config_defaults_and_round_trips():
    c = sw.TrainConfig()
    for name, value in TRAIN_DEFAULTS.items():
        assert getattr(c, name) == value, name
    assert c.trainer == sw.TrainerKind.byte_bpe
    samples = {str: "x/y", list: ["a", "b"], int: 2**64 - 1, float: 0.5, bool: False}
    for name, value in TRAIN_DEFAULTS.items():
        new = samples[type(value)]
        setattr(c, name, new)
        assert getattr(c, name) == new, name
    c.trainer = sw.TrainerKind.wordpiece
    assert c.trainer == sw.TrainerKind.wordpiece


def test_list_properties_are_copies():
    c = sw.TrainConfig()
    c.special_tokens.append("x")
    c.input_entries.append("a.jsonl")
    assert c.special_tokens == ["<|endoftext|>"]
    assert c.input_entries == []
    tokens = ["<s>"]
    c.special_tokens = tokens
    tokens.append("</s>")
    assert c.special_tokens == ["<s>"]


@pytest.mark.parametrize("name,value", [
    ("vocab_size", -1), ("vocab_size", 2**64), ("vocab_size", "10"),
    ("resume", "yes"), ("prescan_records", "no"), ("trainer", 1), ("trainer", "bpe"),
    ("data_glob", 3), ("special_tokens", "abc,d"), ("special_tokens", [1, 2]),
    ("unigram_prune_ratio", "0.5"),
])
def test_wrong_types_raise_type_error(name, value):
    c = sw.TrainConfig()
    with pytest.raises(TypeError):
        setattr(c, name, value)
