// Typed arrays for the tensor methods; the element-type table lives here, on
// the Python side, so the core knows nothing of tensor libraries.
#include "python/arrays.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace py = pybind11;

namespace skeinwork::python {

bool resolve_tensor_type(std::string_view name, TensorType& type, std::string& error) {
    std::string lowered(name);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered == "int64" || lowered == "long") {
        type = TensorType::int64;
    } else if (lowered == "int32") {
        type = TensorType::int32;
    } else if (lowered == "int16" || lowered == "short") {
        type = TensorType::int16;
    } else if (lowered == "uint8") {
        type = TensorType::uint8;
    } else {
        error = "unsupported torch dtype: " + std::string(name);
        return false;
    }
    return true;
}

const char* tensor_type_name(TensorType type) {
    switch (type) {
        case TensorType::int64: return "int64";
        case TensorType::int32: return "int32";
        case TensorType::int16: return "int16";
        case TensorType::uint8: return "uint8";
    }
    return "int64";
}

namespace {

template <class T>
[[noreturn]] void overflow() {
    const char* name = std::is_same_v<T, std::int64_t>   ? "Long"
                       : std::is_same_v<T, std::int32_t> ? "Int"
                       : std::is_same_v<T, std::int16_t> ? "Short"
                                                         : "Byte";
    throw std::runtime_error(std::string("value cannot be converted to type ") + name + " without overflow");
}

template <class T>
bool fits(std::int64_t v) {
    return v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
           v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
}

template <class T>
py::array ids_typed(std::span<const std::uint32_t> values) {
    if constexpr (!std::is_same_v<T, std::int64_t>) {
        const std::uint32_t largest = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
        if (!fits<T>(largest)) overflow<T>();
    }
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    T* dest = out.mutable_data();
    {
        py::gil_scoped_release release;
        for (std::size_t i = 0; i < values.size(); ++i) dest[i] = static_cast<T>(values[i]);
    }
    return out;
}

template <class T>
py::array padded_typed(std::span<const std::uint32_t> ids, std::span<const std::int64_t> offsets, std::int64_t pad_id) {
    const std::size_t rows = offsets.empty() ? 0 : offsets.size() - 1;
    std::int64_t longest = 0;
    for (std::size_t i = 0; i < rows; ++i) longest = std::max(longest, offsets[i + 1] - offsets[i]);
    if (rows == 0) return py::array_t<T>(0);
    const std::uint32_t largest = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
    if (!fits<T>(largest)) overflow<T>();
    bool padded = false;
    for (std::size_t i = 0; i < rows; ++i) padded |= offsets[i + 1] - offsets[i] < longest;
    if (padded && !fits<T>(pad_id)) overflow<T>();
    py::array_t<T> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(longest)});
    T* dest = out.mutable_data();
    {
        py::gil_scoped_release release;
        for (std::size_t i = 0; i < rows; ++i) {
            T* row = dest + i * static_cast<std::size_t>(longest);
            const std::int64_t length = offsets[i + 1] - offsets[i];
            for (std::int64_t j = 0; j < length; ++j) row[j] = static_cast<T>(ids[static_cast<std::size_t>(offsets[i] + j)]);
            std::fill(row + length, row + longest, static_cast<T>(pad_id));
        }
    }
    return out;
}

}  // namespace

py::array ids_as(TensorType type, std::span<const std::uint32_t> values) {
    switch (type) {
        case TensorType::int64: return ids_typed<std::int64_t>(values);
        case TensorType::int32: return ids_typed<std::int32_t>(values);
        case TensorType::int16: return ids_typed<std::int16_t>(values);
        case TensorType::uint8: return ids_typed<std::uint8_t>(values);
    }
    return ids_typed<std::int64_t>(values);
}

py::array padded_rows_as(TensorType type, std::span<const std::uint32_t> ids, std::span<const std::int64_t> offsets,
                         std::int64_t pad_id) {
    switch (type) {
        case TensorType::int64: return padded_typed<std::int64_t>(ids, offsets, pad_id);
        case TensorType::int32: return padded_typed<std::int32_t>(ids, offsets, pad_id);
        case TensorType::int16: return padded_typed<std::int16_t>(ids, offsets, pad_id);
        case TensorType::uint8: return padded_typed<std::uint8_t>(ids, offsets, pad_id);
    }
    return padded_typed<std::int64_t>(ids, offsets, pad_id);
}

py::object torch_from_numpy(const py::array& array) {
    return py::module_::import("torch").attr("from_numpy")(array);
}

}  // namespace skeinwork::python
