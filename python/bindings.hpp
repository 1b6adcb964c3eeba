// Registration functions of the module's areas, called in attribute order.
#pragma once

#include <pybind11/pybind11.h>

void bind_train_config(pybind11::module_& m);
void bind_tokenize_args(pybind11::module_& m);
void bind_tokenizer(pybind11::module_& m);
void bind_pipelines(pybind11::module_& m);
void bind_cluster(pybind11::module_& m);
