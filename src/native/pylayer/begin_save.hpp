// The start of a crash-safe save of an index directory, shared by the saves of the
// native indexes (DirectorySave in index_toolkit.hpp) and nuvaro_engine._atomic_save.
#pragma once

#include "nuvaro/atomic_directory.hpp"
#include "pylayer/errors.hpp"
#include "pylayer/interpreter_lock.hpp"

#include <cerrno>
#include <filesystem>
#include <string>

namespace nuvaro::py {

// Starts the crash-safe replacement of `target`, without the interpreter lock (see
// nuvaro/atomic_directory.hpp). A path that names a file, or passes through one, is
// refused as the NotADirectoryError it is, saying why.
inline std::string begin_save(const std::string& target) {
    std::string temporary, file;
    {
        GilRelease release;
        try {
            temporary = nuvaro::begin_directory_replacement(target);
        } catch (const std::filesystem::filesystem_error& error) {
            if (error.code().value() != ENOTDIR) throw;
            file = error.path1().string();
        }
    }
    if (!file.empty()) {
        PyObject* value = Py_BuildValue(
            "(iss)", ENOTDIR,
            "Not a directory: an index is saved as a directory, and this path names a file (or passes through "
            "one); choose another path or remove the file",
            file.c_str());
        if (value) {
            PyErr_SetObject(PyExc_OSError, value);
            Py_DECREF(value);
        }
        throw_current_error();
    }
    return temporary;
}

}  // namespace nuvaro::py
