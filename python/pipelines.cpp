// The two pipeline functions. Each runs its driver on a copy of the settings
// with the interpreter lock released, so other Python threads keep running.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/tokenize_args.hpp"
#include "python/bindings.hpp"
#include "shards/run_tokenize.hpp"
#include "train/train_driver.hpp"

namespace py = pybind11;

void bind_pipelines(py::module_& m) {
    // The driver has already printed why it failed; Python gets the short form.
    m.def(
        "train",
        [](const Config& config, const std::vector<std::string>& inputs) {
            Config copy = config;
            copy.input_entries = inputs;
            int status = 0;
            {
                py::gil_scoped_release release;
                status = run_train(std::move(copy));
            }
            if (status != 0) throw std::runtime_error("Skeinwork train failed");
        },
        py::arg("config"), py::arg("inputs") = std::vector<std::string>{},
        "Trains a tokenizer; inputs replace config.input_entries.");

    m.def(
        "tokenize",
        [](const skeinwork::tokenize::Args& args, const std::vector<std::string>& inputs) {
            skeinwork::tokenize::Args copy = args;
            copy.input_entries = inputs;
            int status = 0;
            {
                py::gil_scoped_release release;
                status = skeinwork::tokenize::run_tokenize(copy);
            }
            if (status != 0) throw std::runtime_error("Skeinwork tokenize failed");
        },
        py::arg("args"), py::arg("inputs") = std::vector<std::string>{},
        "Tokenizes a corpus into shards; inputs replace args.input_entries.");
}
