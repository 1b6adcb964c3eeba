// Token ids handed to Python as lists of ints. The ints of ids below about a
// million are made once per process and shared, and large batches fill their
// lists without the interpreter lock; both need the lock held on entry.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "tokenizer/python_tokenizer.hpp"

namespace skeinwork::python {

// A new reference to the int of id, or nullptr with a Python error set.
PyObject* id_object(std::uint32_t id);
// One list of ints.
pybind11::list id_list(std::span<const std::uint32_t> ids);
// One list per row of flat, filled on up to num_threads threads (0: every
// core) when the batch is large; vocab_size bounds the ints made up front.
pybind11::list id_lists(const skeinwork::tokenize::FlatIds& flat, std::uint64_t num_threads, std::size_t vocab_size);

}  // namespace skeinwork::python
