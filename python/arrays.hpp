// Ids handed to Python through buffers: numpy arrays that own the C++ vector
// they view, and the element types the tensor methods offer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace skeinwork::python {

// A 1-D array over the vector's memory; the array keeps the vector alive.
template <class T>
pybind11::array_t<T> numpy_from_vector(std::vector<T>&& values) {
    if (values.empty()) return pybind11::array_t<T>(0);
    auto* owned = new std::vector<T>(std::move(values));
    pybind11::capsule keeper(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return pybind11::array_t<T>({static_cast<pybind11::ssize_t>(owned->size())}, {static_cast<pybind11::ssize_t>(sizeof(T))},
                                owned->data(), keeper);
}

// The tensor element types by name (ASCII letters in any case).
enum class TensorType { int64, int32, int16, uint8 };

// Fails with "unsupported torch dtype: " + name for any other name.
[[nodiscard]] bool resolve_tensor_type(std::string_view name, TensorType& type, std::string& error);

const char* tensor_type_name(TensorType type);

// values as an array of the element type, in the given shape; a value the
// type cannot hold raises RuntimeError "value cannot be converted to type
// ... without overflow", as torch does for out-of-range values.
pybind11::array ids_as(TensorType type, std::span<const std::uint32_t> values);
pybind11::array padded_rows_as(TensorType type, std::span<const std::uint32_t> ids,
                               std::span<const std::int64_t> offsets, std::int64_t pad_id);

// torch.from_numpy over the array's memory (torch is imported on each call).
pybind11::object torch_from_numpy(const pybind11::array& array);

}  // namespace skeinwork::python
