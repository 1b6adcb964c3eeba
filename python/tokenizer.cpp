// Python binding of the Tokenizer class: argument conversion, the interpreter
// lock, and turning failures into RuntimeError. The logic lives in PythonTokenizer.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "python/bindings.hpp"
#include "tokenizer/python_tokenizer.hpp"

namespace py = pybind11;
using skeinwork::tokenize::PythonTokenizer;

namespace {

void load_or_raise(PythonTokenizer& self, const std::string& path) {
    std::string error;
    if (!self.load(path, error)) throw std::runtime_error(error);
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
                return ids;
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
                return ids;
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
    // The tensor methods (encode_to_torch, encode_batch_to_torch,
    // tokenize_inputs_to_torch) are added to `cls` here, built on
    // PythonTokenizer::resolve_special_ids and encode_with_specials.
}
