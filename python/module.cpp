// The skeinwork_cpp extension module. The module-creation macro refuses to
// load under an interpreter other than the one the module was compiled for.
#include <pybind11/pybind11.h>

#include "python/bindings.hpp"

namespace py = pybind11;

// The package version, handed over by the build from pyproject.toml.
#ifndef SKEINWORK_VERSION
#error "SKEINWORK_VERSION must be defined by the build"
#endif

PYBIND11_MODULE(skeinwork_cpp, m) {
    m.doc() = "Skeinwork native bindings: tokenizer training, corpus tokenization and encoding";
    m.attr("__version__") = SKEINWORK_VERSION;
    bind_train_config(m);
    bind_tokenize_args(m);
    bind_tokenizer(m);
    bind_pipelines(m);
    bind_cluster(m);
}
