// Python binding of the Tokenizer class: argument conversion, the interpreter
// lock, handing ids out through lists or buffers, and turning failures into
// RuntimeError. The logic lives in PythonTokenizer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inputs/remote_cache.hpp"
#include "python/arrays.hpp"
#include "python/background.hpp"
#include "python/bindings.hpp"
#include "python/id_lists.hpp"
#include "python/path_arg.hpp"
#include "shards/corpus_tokens.hpp"
#include "tokenizer/python_tokenizer.hpp"

namespace py = pybind11;
using skeinwork::python::PathArg;
using skeinwork::python::id_list;
using skeinwork::python::id_lists;
using skeinwork::python::TensorType;
using skeinwork::tokenize::FlatIds;
using skeinwork::tokenize::PythonTokenizer;

namespace {

void load_or_raise(PythonTokenizer& self, const PathArg& path) {
    std::string error;
    if (!self.load(path.value, error)) throw std::runtime_error(error);
    // Parts of the file the encoder does not apply; a filter that turns
    // warnings into errors makes the call raise.
    for (const auto& warning : self.encoder()->load_warnings) {
        if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
    }
}

// The UTF-8 bytes of a batch of texts without copying them: views into the
// str objects (their cached UTF-8 form) or bytes objects, which this holds a
// reference to, so the views stay valid while the lock is released even if
// the caller's list changes meanwhile.
class TextBatch {
public:
    explicit TextBatch(const py::handle& texts) {
        if (PyUnicode_Check(texts.ptr()) || PyBytes_Check(texts.ptr())) {
            throw py::type_error("texts must be a sequence of str, not a single str");
        }
        if (!PySequence_Check(texts.ptr())) throw py::type_error("texts must be a sequence of str");
        const Py_ssize_t n = PySequence_Size(texts.ptr());
        if (n < 0) throw py::error_already_set();
        owners_.reserve(static_cast<std::size_t>(n));
        views_.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(texts.ptr(), i));
            if (!item) throw py::error_already_set();
            if (PyUnicode_Check(item.ptr())) {
                Py_ssize_t size = 0;
                const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
                if (data == nullptr) throw py::error_already_set();
                views_.emplace_back(data, static_cast<std::size_t>(size));
            } else if (PyBytes_Check(item.ptr())) {
                views_.emplace_back(PyBytes_AS_STRING(item.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(item.ptr())));
            } else {
                throw py::type_error("texts must hold str, not " + std::string(Py_TYPE(item.ptr())->tp_name));
            }
            owners_.push_back(std::move(item));
        }
    }
    std::span<const std::string_view> views() const { return views_; }
    std::uint64_t bytes() const {
        std::uint64_t total = 0;
        for (std::string_view v : views_) total += v.size();
        return total;
    }

private:
    std::vector<py::object> owners_;
    std::vector<std::string_view> views_;
};

// num_threads from Python, checked here: the argument converter's message
// for a bad value would print the whole batch of texts.
std::uint64_t thread_count(const py::object& value) {
    if (!PyLong_Check(value.ptr())) {
        throw py::type_error(std::string("num_threads must be an int, not ") + Py_TYPE(value.ptr())->tp_name);
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // More threads than blocks are never started, so a huge count is just "many".
    if (overflow > 0) return UINT64_MAX;
    if (overflow < 0 || n < 0) {
        throw py::value_error("num_threads must be 0 (every core) or a number of threads, got " +
                              py::str(value).cast<std::string>());
    }
    return static_cast<std::uint64_t>(n);
}

// Batches this small are encoded on the calling thread; a helper thread to
// watch for Ctrl-C would cost more than they take.
constexpr std::uint64_t kForegroundBatchBytes = 1 << 20;

FlatIds encode_batch_or_raise(PythonTokenizer& self, const py::handle& texts, const std::string& bos_token,
                              const std::string& eos_token, bool reset_cache, std::uint64_t num_threads) {
    TextBatch batch(texts);
    FlatIds flat;
    std::string error;
    bool ok = false;
    if (batch.bytes() < kForegroundBatchBytes) {
        py::gil_scoped_release release;
        ok = self.encode_batch(batch.views(), bos_token, eos_token, reset_cache, num_threads, flat, error);
    } else {
        skeinwork::python::run_in_background([&](const std::atomic<bool>& stop) {
            ok = self.encode_batch(batch.views(), bos_token, eos_token, reset_cache, num_threads, flat, error, &stop);
        });
    }
    if (!ok) throw std::runtime_error(error);
    return flat;
}

std::vector<std::uint32_t> encode_or_raise(PythonTokenizer& self, const std::string& text, const std::string& bos_token,
                                           const std::string& eos_token, bool reset_cache) {
    std::vector<std::uint32_t> ids;
    std::string error;
    bool ok = false;
    {
        py::gil_scoped_release release;
        ok = self.encode(text, bos_token, eos_token, reset_cache, ids, error);
    }
    if (!ok) throw std::runtime_error(error);
    return ids;
}

TensorType tensor_type_or_raise(const std::string& name) {
    TensorType type{};
    std::string error;
    if (!skeinwork::python::resolve_tensor_type(name, type, error)) throw std::runtime_error(error);
    return type;
}

py::array_t<std::int64_t> offsets_array(std::vector<std::int64_t>&& offsets) {
    return skeinwork::python::numpy_from_vector(std::move(offsets));
}

}  // namespace

void bind_tokenizer(py::module_& m) {
    py::class_<PythonTokenizer> cls(m, "Tokenizer", R"doc(A loaded tokenizer.json: encoding, decoding, numpy arrays and torch tensors.

One object may be used from several Python threads at once: the loaded model
is shared read-only, and every thread at work encodes with a piece cache of
its own. The caches grow until reset_cache=True or a successful load empties them.)doc");
    cls.def(py::init<>())
        .def(py::init([](const PathArg& tokenizer_path) {
                 auto self = std::make_unique<PythonTokenizer>();
                 load_or_raise(*self, tokenizer_path);
                 return self;
             }),
             py::arg("tokenizer_path"))
        .def("load", &load_or_raise, py::arg("tokenizer_path"))
        .def_property_readonly("tokenizer_path", [](const PythonTokenizer& self) { return self.tokenizer_path(); })
        .def_property_readonly("vocab_size", [](const PythonTokenizer& self) { return self.encoder()->vocab_size(); })
        .def_property_readonly("model_name", [](const PythonTokenizer& self) { return self.encoder()->model_name(); })
        .def(
            "token_to_id",
            [](const PythonTokenizer& self, const std::string& token) -> std::optional<std::uint32_t> {
                std::uint32_t id = 0;
                if (!self.encoder()->token_to_id(token, id)) return std::nullopt;
                return id;
            },
            py::arg("token"))
        .def(
            "id_to_token",
            [](const PythonTokenizer& self, std::uint32_t id) {
                std::string token;
                {
                    py::gil_scoped_release release;
                    token = self.id_to_token(id);
                }
                return token;
            },
            py::arg("id"))
        .def(
            "encode",
            [](PythonTokenizer& self, const std::string& text, const std::string& bos_token,
               const std::string& eos_token, bool reset_cache) {
                return id_list(encode_or_raise(self, text, bos_token, eos_token, reset_cache));
            },
            py::arg("text"), py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("reset_cache") = false)
        .def(
            "encode_batch",
            [](PythonTokenizer& self, const py::object& texts, const std::string& bos_token,
               const std::string& eos_token, bool reset_cache, const py::object& num_threads) {
                const std::uint64_t threads = thread_count(num_threads);
                const FlatIds flat = encode_batch_or_raise(self, texts, bos_token, eos_token, reset_cache, threads);
                return id_lists(flat, threads, self.encoder()->vocab_size());
            },
            py::arg("texts"), py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("reset_cache") = false,
            py::arg("num_threads") = 0,
            "One id list per text, in input order, the same as encode one by one. num_threads: 0 uses every "
            "core, 1 the calling thread only; the interpreter lock is released while encoding.")
        .def(
            "encode_to_numpy",
            [](PythonTokenizer& self, const std::string& text, const std::string& bos_token,
               const std::string& eos_token) {
                return skeinwork::python::numpy_from_vector(encode_or_raise(self, text, bos_token, eos_token, false));
            },
            py::arg("text"), py::arg("bos_token") = "", py::arg("eos_token") = "",
            "The ids of encode as a 1-D numpy.uint32 array.")
        .def(
            "encode_batch_to_numpy",
            [](PythonTokenizer& self, const py::object& texts, const std::string& bos_token,
               const std::string& eos_token, const py::object& num_threads) {
                FlatIds flat = encode_batch_or_raise(self, texts, bos_token, eos_token, false, thread_count(num_threads));
                return py::make_tuple(skeinwork::python::numpy_from_vector(std::move(flat.ids)),
                                      offsets_array(std::move(flat.offsets)));
            },
            py::arg("texts"), py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("num_threads") = 0,
            "(ids, offsets): every text's ids end to end in one numpy.uint32 array, and len(texts) + 1 int64 "
            "offsets; text i is ids[offsets[i]:offsets[i + 1]].")
        .def(
            "decode",
            [](const PythonTokenizer& self, const std::vector<std::uint32_t>& token_ids, bool skip_special_tokens,
               bool clean_up_tokenization_spaces) {
                std::string text;
                {
                    py::gil_scoped_release release;
                    text = self.decode(token_ids, skip_special_tokens, clean_up_tokenization_spaces);
                }
                return text;
            },
            py::arg("token_ids"), py::arg("skip_special_tokens") = false,
            py::arg("clean_up_tokenization_spaces") = true)
        .def(
            "decode_batch",
            [](const PythonTokenizer& self, const std::vector<std::vector<std::uint32_t>>& token_ids_batch,
               bool skip_special_tokens, bool clean_up_tokenization_spaces) {
                std::vector<std::string> texts;
                {
                    py::gil_scoped_release release;
                    texts = self.decode_batch(token_ids_batch, skip_special_tokens, clean_up_tokenization_spaces);
                }
                return texts;
            },
            py::arg("token_ids_batch"), py::arg("skip_special_tokens") = false,
            py::arg("clean_up_tokenization_spaces") = true);

    // The tensor methods check the element type, then import torch, then
    // encode into arrays of that type that the tensors share.
    cls.def(
           "encode_to_torch",
           [](PythonTokenizer& self, const std::string& text, const std::string& bos_token,
              const std::string& eos_token, const std::string& dtype, bool reset_cache) {
               const TensorType type = tensor_type_or_raise(dtype);
               py::module_::import("torch");
               const auto ids = encode_or_raise(self, text, bos_token, eos_token, reset_cache);
               return skeinwork::python::torch_from_numpy(skeinwork::python::ids_as(type, ids));
           },
           py::arg("text"), py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("dtype") = "int64",
           py::arg("reset_cache") = false)
        .def(
            "encode_batch_to_torch",
            [](PythonTokenizer& self, const py::object& texts, const std::string& bos_token,
               const std::string& eos_token, std::int64_t pad_id, const std::string& dtype, bool reset_cache) {
                const TensorType type = tensor_type_or_raise(dtype);
                py::module_::import("torch");
                FlatIds flat = encode_batch_or_raise(self, texts, bos_token, eos_token, reset_cache, 0);
                std::vector<std::int64_t> lengths(flat.offsets.size() - 1);
                for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] = flat.offsets[i + 1] - flat.offsets[i];
                py::dict result;
                result["input_ids"] = skeinwork::python::torch_from_numpy(
                    skeinwork::python::padded_rows_as(type, flat.ids, flat.offsets, pad_id));
                result["lengths"] = skeinwork::python::torch_from_numpy(offsets_array(std::move(lengths)));
                return result;
            },
            py::arg("texts"), py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("pad_id") = 0,
            py::arg("dtype") = "int64", py::arg("reset_cache") = false)
        .def(
            "tokenize_inputs_to_torch",
            [](PythonTokenizer& self, const std::vector<PathArg>& inputs, const std::string& text_field,
               std::uint64_t min_chars, std::uint64_t max_chars, const std::string& bos_token,
               const std::string& eos_token, const std::string& dtype, bool reset_cache) {
                const TensorType type = tensor_type_or_raise(dtype);
                py::module_::import("torch");
                std::vector<std::string> paths;
                paths.reserve(inputs.size());
                for (const PathArg& input : inputs) paths.push_back(input.value);
                if (reset_cache) self.clear_idle_caches();
                const auto model = self.encoder();
                skeinwork::tokenize::CorpusTokens corpus;
                std::string error;
                bool ok = false;
                const std::string cache_dir = shared_temp_remote_cache_dir();
                skeinwork::python::run_in_background([&](const std::atomic<bool>& stop) {
                    auto cache = self.lease_cache();
                    if (reset_cache) (*cache).clear();
                    ok = skeinwork::tokenize::tokenize_inputs(*model, *cache, paths, text_field, min_chars, max_chars,
                                                              bos_token, eos_token, cache_dir, corpus, error, &stop);
                });
                if (!ok) throw std::runtime_error(error);
                // One str per input file, shared by all of its documents.
                std::vector<py::str> names(corpus.source_names.begin(), corpus.source_names.end());
                py::list sources(corpus.doc_source.size());
                for (std::size_t i = 0; i < corpus.doc_source.size(); ++i) {
                    sources[i] = names[corpus.doc_source[i]];
                }
                const std::size_t num_docs = corpus.doc_lengths.size();
                py::dict result;
                result["token_ids"] =
                    skeinwork::python::torch_from_numpy(skeinwork::python::ids_as(type, corpus.token_ids));
                result["doc_offsets"] = skeinwork::python::torch_from_numpy(offsets_array(std::move(corpus.doc_offsets)));
                result["doc_lengths"] = skeinwork::python::torch_from_numpy(offsets_array(std::move(corpus.doc_lengths)));
                result["num_docs"] = num_docs;
                result["num_skipped"] = corpus.num_skipped;
                result["sources"] = std::move(sources);
                return result;
            },
            py::arg("inputs"), py::arg("text_field") = "text", py::arg("min_chars") = 1,
            py::arg("max_chars") = 20000, py::arg("bos_token") = "", py::arg("eos_token") = "",
            py::arg("dtype") = "int64", py::arg("reset_cache") = false);
}
