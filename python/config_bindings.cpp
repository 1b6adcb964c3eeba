// Python faces of the two run configurations: TrainerKind, TrainConfig and TokenizeArgs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "config/config.hpp"
#include "config/tokenize_args.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace {

// pybind11 would quietly take 0, 1 or None for a bool; these properties take
// only True and False, like every other field takes only its own type.
template <class Record>
auto read_bool(bool Record::*field) {
    return [field](const Record& self) { return self.*field; };
}

template <class Record>
py::cpp_function write_bool(bool Record::*field) {
    return py::cpp_function([field](Record& self, bool value) { self.*field = value; }, py::arg("self"),
                            py::arg("value").noconvert());
}

}  // namespace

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
        .def_property("prescan_records", read_bool(&Config::prescan_records), write_bool(&Config::prescan_records))
        .def_readwrite("chunk_dir", &Config::chunk_dir)
        .def_property("resume", read_bool(&Config::resume), write_bool(&Config::resume))
        .def_property("write_vocab", read_bool(&Config::write_vocab), write_bool(&Config::write_vocab))
        .def_property("write_merges", read_bool(&Config::write_merges), write_bool(&Config::write_merges))
        .def_property("write_transformers_config", read_bool(&Config::write_transformers_config),
                      write_bool(&Config::write_transformers_config));
}

void bind_tokenize_args(py::module_& m) {
    using skeinwork::tokenize::Args;
    py::class_<Args>(m, "TokenizeArgs")
        .def(py::init<>())
        .def_readwrite("env_file", &Args::env_file)
        .def_readwrite("data_glob", &Args::data_glob)
        .def_readwrite("data_list", &Args::data_list)
        .def_readwrite("input_entries", &Args::input_entries)
        .def_readwrite("text_field", &Args::text_field)
        .def_readwrite("tokenizer_path", &Args::tokenizer_path)
        .def_readwrite("out_dir", &Args::out_dir)
        .def_readwrite("max_tokens_per_shard", &Args::max_tokens_per_shard)
        .def_readwrite("encode_batch_size", &Args::encode_batch_size)
        .def_readwrite("min_chars", &Args::min_chars)
        .def_readwrite("max_chars", &Args::max_chars)
        .def_readwrite("max_docs", &Args::max_docs)
        .def_property("add_eos", read_bool(&Args::add_eos), write_bool(&Args::add_eos))
        .def_readwrite("eos_token", &Args::eos_token)
        .def_readwrite("bos_token", &Args::bos_token)
        .def_readwrite("progress_every", &Args::progress_every)
        .def_readwrite("threads", &Args::threads)
        .def_readwrite("cache_max_entries", &Args::cache_max_entries)
        .def_readwrite("max_memory_mb", &Args::max_memory_mb)
        .def_property("prescan_records", read_bool(&Args::prescan_records), write_bool(&Args::prescan_records))
        .def_property("resume", read_bool(&Args::resume), write_bool(&Args::resume));
}
