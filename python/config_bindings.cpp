// Python faces of the training configuration: TrainerKind and TrainConfig.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "config/config.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

void bind_train_config(py::module_& m) {
    py::enum_<TrainerKind>(m, "TrainerKind")
        .value("byte_bpe", TrainerKind::byte_bpe)
        .value("bpe", TrainerKind::bpe)
        .value("wordpiece", TrainerKind::wordpiece)
        .value("unigram", TrainerKind::unigram);

    // Every property reads and writes one field by value, so a returned list
    // is a copy and changing it in place leaves the configuration alone.
    py::class_<Config>(m, "TrainConfig")
        .def(py::init<>())
        .def_readwrite("env_path", &Config::env_path)
        .def_readwrite("data_glob", &Config::data_glob)
        .def_readwrite("data_list", &Config::data_list)
        .def_readwrite("input_entries", &Config::input_entries)
        .def_readwrite("text_field", &Config::text_field)
        .def_readwrite("output_json", &Config::output_json)
        .def_readwrite("output_vocab", &Config::output_vocab)
        .def_readwrite("output_merges", &Config::output_merges)
        .def_readwrite("unk_token", &Config::unk_token)
        .def_readwrite("special_tokens", &Config::special_tokens)
        .def_readwrite("trainer", &Config::trainer)
        .def_readwrite("vocab_size", &Config::vocab_size)
        .def_readwrite("min_freq", &Config::min_freq)
        .def_readwrite("min_pair_freq", &Config::min_pair_freq)
        .def_readwrite("chunk_files", &Config::chunk_files)
        .def_readwrite("chunk_docs", &Config::chunk_docs)
        .def_readwrite("top_k", &Config::top_k)
        .def_readwrite("max_chars_per_doc", &Config::max_chars_per_doc)
        .def_readwrite("threads", &Config::threads)
        .def_readwrite("progress_interval_ms", &Config::progress_interval_ms)
        .def_readwrite("max_memory_mb", &Config::max_memory_mb)
        .def_readwrite("pair_max_entries", &Config::pair_max_entries)
        .def_readwrite("records_per_chunk", &Config::records_per_chunk)
        .def_readwrite("queue_capacity", &Config::queue_capacity)
        .def_readwrite("max_token_length", &Config::max_token_length)
        .def_readwrite("unigram_em_iters", &Config::unigram_em_iters)
        .def_readwrite("unigram_seed_multiplier", &Config::unigram_seed_multiplier)
        .def_readwrite("unigram_prune_ratio", &Config::unigram_prune_ratio)
        .def_readwrite("wordpiece_continuing_prefix", &Config::wordpiece_continuing_prefix)
        .def_readwrite("prescan_records", &Config::prescan_records)
        .def_readwrite("chunk_dir", &Config::chunk_dir)
        .def_readwrite("resume", &Config::resume)
        .def_readwrite("write_vocab", &Config::write_vocab)
        .def_readwrite("write_merges", &Config::write_merges);
}
