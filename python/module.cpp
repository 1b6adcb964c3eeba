// The skeinwork_cpp extension module. The module-creation macro refuses to
// load under an interpreter other than the one the module was compiled for.
#include <pybind11/pybind11.h>

#include "python/bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(skeinwork_cpp, m) {
    m.doc() = "Skeinwork native bindings: tokenizer training, corpus tokenization and encoding";
    m.attr("__version__") = "0.3.3";
    bind_train_config(m);
    bind_tokenize_args(m);
    bind_tokenizer(m);
    bind_pipelines(m);
}
