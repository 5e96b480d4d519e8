#pragma once

#include <string>

namespace quorvix {

// True, with an error line naming `operation`, when `path` holds a NUL byte:
// the system would take the name up to it, another file. Every entry point
// that takes a file name asks before anything is opened.
bool refusedPath(const std::string& path, const char* operation);

}  // namespace quorvix
