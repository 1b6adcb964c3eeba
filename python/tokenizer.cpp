// Python binding of the Tokenizer class: argument conversion, the interpreter
// lock, and turning failures into RuntimeError. The logic lives in PythonTokenizer.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inputs/remote_cache.hpp"
#include "python/bindings.hpp"
#include "tokenizer/python_tokenizer.hpp"

namespace py = pybind11;
using skeinwork::tokenize::PythonTokenizer;

namespace {

void load_or_raise(PythonTokenizer& self, const std::string& path) {
    std::string error;
    if (!self.load(path, error)) throw std::runtime_error(error);
    // Parts of the file the encoder does not apply; a filter that turns
    // warnings into errors makes the call raise.
    for (const auto& warning : self.encoder.load_warnings) {
        if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
    }
}

// Holds the cyclic garbage collector off while id lists are built: lists of
// ints cannot form cycles, and each few hundred new lists would otherwise set
// off a collection that walks every young list and its ids.
class CollectorPause {
public:
    CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        was_enabled_ = PyGC_Disable();
#endif
    }
    ~CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        if (was_enabled_) PyGC_Enable();
#endif
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_ = 0;
};

// The Python int of a token id. Ints of ids below kCachedIds are made once
// per process and shared (ints are immutable), so a list of ids costs a
// reference per id instead of a new object; making that object was most of
// the time encode_batch spent beyond encoding. Called with the interpreter
// lock held, which guards the cache; builds without that lock make every int.
PyObject* id_object(std::uint32_t id) {
#ifdef Py_GIL_DISABLED
    return PyLong_FromUnsignedLong(id);
#else
    constexpr std::uint32_t kCachedIds = 1u << 20;
    static std::vector<PyObject*> cache;
    if (id >= kCachedIds) return PyLong_FromUnsignedLong(id);
    if (id >= cache.size()) cache.resize(std::min<std::size_t>(std::max<std::size_t>(id + 1, 2 * cache.size()), kCachedIds));
    PyObject*& slot = cache[id];
    if (slot == nullptr) {
        slot = PyLong_FromUnsignedLong(id);
        if (slot == nullptr) return nullptr;
    }
    Py_INCREF(slot);
    return slot;
#endif
}

py::list id_list(const std::vector<std::uint32_t>& ids) {
    py::list out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* value = id_object(ids[i]);
        if (value == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    return out;
}

py::list id_lists(const std::vector<std::vector<std::uint32_t>>& rows) {
    CollectorPause pause;
    py::list out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), id_list(rows[i]).release().ptr());
    }
    return out;
}

// torch is looked up on every call, so the module imports without it.
struct Torch {
    py::module_ module = py::module_::import("torch");

    py::object dtype(const std::string& name) const { return module.attr(name.c_str()); }
    py::object tensor(const py::handle& values, const py::object& dtype) const {
        return module.attr("tensor")(values, py::arg("dtype") = dtype);
    }
};

std::string dtype_or_raise(const std::string& name) {
    std::string torch_name, error;
    if (!skeinwork::tokenize::resolve_torch_dtype(name, torch_name, error)) throw std::runtime_error(error);
    return torch_name;
}

}  // namespace

void bind_tokenizer(py::module_& m) {
    py::class_<PythonTokenizer> cls(m, "Tokenizer");
    cls.def(py::init<>())
        .def(py::init([](const std::string& tokenizer_path) {
                 auto self = std::make_unique<PythonTokenizer>();
                 load_or_raise(*self, tokenizer_path);
                 return self;
             }),
             py::arg("tokenizer_path"))
        .def("load", &load_or_raise, py::arg("tokenizer_path"))
        .def_property_readonly("tokenizer_path", [](const PythonTokenizer& self) { return self.tokenizer_path; })
        .def_property_readonly("vocab_size", [](const PythonTokenizer& self) { return self.encoder.vocab_size(); })
        .def_property_readonly("model_name", [](const PythonTokenizer& self) { return self.encoder.model_name(); })
        .def(
            "token_to_id",
            [](const PythonTokenizer& self, const std::string& token) -> std::optional<std::uint32_t> {
                std::uint32_t id = 0;
                if (!self.encoder.token_to_id(token, id)) return std::nullopt;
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
                std::vector<std::uint32_t> ids;
                std::string error;
                bool ok = false;
                {
                    py::gil_scoped_release release;
                    ok = self.encode(text, bos_token, eos_token, reset_cache, ids, error);
                }
                if (!ok) throw std::runtime_error(error);
                return id_list(ids);
            },
            py::arg("text"), py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("reset_cache") = false)
        .def(
            "encode_batch",
            [](PythonTokenizer& self, const std::vector<std::string>& texts, const std::string& bos_token,
               const std::string& eos_token, bool reset_cache) {
                std::vector<std::vector<std::uint32_t>> ids;
                std::string error;
                bool ok = false;
                {
                    py::gil_scoped_release release;
                    ok = self.encode_batch(texts, bos_token, eos_token, reset_cache, ids, error);
                }
                if (!ok) throw std::runtime_error(error);
                return id_lists(ids);
            },
            py::arg("texts"), py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("reset_cache") = false)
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

    // The tensor methods keep the interpreter lock throughout: they build
    // Python objects, and the corpus one reads its files on this thread too.
    cls.def(
           "encode_to_torch",
           [](PythonTokenizer& self, const std::string& text, const std::string& bos_token,
              const std::string& eos_token, const std::string& dtype, bool reset_cache) {
               const std::string torch_dtype = dtype_or_raise(dtype);
               Torch torch;
               std::vector<std::uint32_t> ids;
               std::string error;
               if (!self.encode(text, bos_token, eos_token, reset_cache, ids, error)) {
                   throw std::runtime_error(error);
               }
               return torch.tensor(py::cast(ids), torch.dtype(torch_dtype));
           },
           py::arg("text"), py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("dtype") = "int64",
           py::arg("reset_cache") = false)
        .def(
            "encode_batch_to_torch",
            [](PythonTokenizer& self, const std::vector<std::string>& texts, const std::string& bos_token,
               const std::string& eos_token, std::int64_t pad_id, const std::string& dtype, bool reset_cache) {
                const std::string torch_dtype = dtype_or_raise(dtype);
                Torch torch;
                skeinwork::tokenize::PaddedBatch batch;
                std::string error;
                if (!self.encode_batch_padded(texts, bos_token, eos_token, pad_id, reset_cache, batch, error)) {
                    throw std::runtime_error(error);
                }
                py::dict result;
                result["input_ids"] = torch.tensor(py::cast(batch.rows), torch.dtype(torch_dtype));
                result["lengths"] = torch.tensor(py::cast(batch.lengths), torch.dtype("int64"));
                return result;
            },
            py::arg("texts"), py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("pad_id") = 0,
            py::arg("dtype") = "int64", py::arg("reset_cache") = false)
        .def(
            "tokenize_inputs_to_torch",
            [](PythonTokenizer& self, const std::vector<std::string>& inputs, const std::string& text_field,
               std::uint64_t min_chars, std::uint64_t max_chars, const std::string& bos_token,
               const std::string& eos_token, const std::string& dtype, bool reset_cache) {
                const std::string torch_dtype = dtype_or_raise(dtype);
                Torch torch;
                skeinwork::tokenize::CorpusTokens corpus;
                std::string error;
                if (!self.tokenize_inputs(inputs, text_field, min_chars, max_chars, bos_token, eos_token,
                                          reset_cache, shared_temp_remote_cache_dir(), corpus,
                                          error)) {
                    throw std::runtime_error(error);
                }
                // One str per input file, shared by all of its documents.
                std::vector<py::str> names(corpus.source_names.begin(), corpus.source_names.end());
                py::list sources(corpus.doc_source.size());
                for (std::size_t i = 0; i < corpus.doc_source.size(); ++i) {
                    sources[i] = names[corpus.doc_source[i]];
                }
                const py::object int64 = torch.dtype("int64");
                py::dict result;
                result["token_ids"] = torch.tensor(py::cast(corpus.token_ids), torch.dtype(torch_dtype));
                result["doc_offsets"] = torch.tensor(py::cast(corpus.doc_offsets), int64);
                result["doc_lengths"] = torch.tensor(py::cast(corpus.doc_lengths), int64);
                result["num_docs"] = corpus.doc_lengths.size();
                result["num_skipped"] = corpus.num_skipped;
                result["sources"] = std::move(sources);
                return result;
            },
            py::arg("inputs"), py::arg("text_field") = "text", py::arg("min_chars") = 1,
            py::arg("max_chars") = 20000, py::arg("bos_token") = "", py::arg("eos_token") = "",
            py::arg("dtype") = "int64", py::arg("reset_cache") = false);
}
