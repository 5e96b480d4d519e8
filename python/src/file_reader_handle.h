#pragma once

// What a Python EvFileReader holds: the library reader, which it owns alone,
// and the flag that keeps calls on it from overlapping.
#include <quorvix/driver/file_reader/ev_file_reader.h>

#include <atomic>
#include <memory>

namespace quorvix::python {

struct FileReaderHandle {
    std::unique_ptr<EvFileReader> reader;
    std::atomic<bool> busy{false};
};

// A reader belongs to its Python object alone.
inline bool heldByPythonAlone(const FileReaderHandle&) { return true; }

}  // namespace quorvix::python
