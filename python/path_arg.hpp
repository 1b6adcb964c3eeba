// File and directory arguments: a str or any os.PathLike (pathlib.Path, a
// str or bytes path-like object), turned into the path string the core takes.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace skeinwork::python {

struct PathArg {
    std::string value;
};

}  // namespace skeinwork::python

namespace pybind11::detail {

template <>
struct type_caster<skeinwork::python::PathArg> {
    PYBIND11_TYPE_CASTER(skeinwork::python::PathArg, const_name("str | os.PathLike"));

    bool load(handle source, bool) {
        if (!source) return false;
        // os.fspath's rules: str and bytes as they are, else __fspath__.
        PyObject* path = PyOS_FSPath(source.ptr());
        if (path == nullptr) {
            PyErr_Clear();
            return false;
        }
        object owned = reinterpret_steal<object>(path);
        if (PyUnicode_Check(path)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(path, &size);
            if (data == nullptr) {
                PyErr_Clear();
                // Undecodable names come back as surrogate escapes; their
                // original bytes are the file system's name.
                object encoded = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path));
                if (!encoded) {
                    PyErr_Clear();
                    return false;
                }
                value.value.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
                return true;
            }
            value.value.assign(data, static_cast<std::size_t>(size));
            return true;
        }
        if (PyBytes_Check(path)) {
            value.value.assign(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
            return true;
        }
        return false;
    }

    static handle cast(const skeinwork::python::PathArg& path, return_value_policy, handle) {
        return pybind11::str(path.value).release();
    }
};

}  // namespace pybind11::detail
