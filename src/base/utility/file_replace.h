#pragma once

#include <string>
#include <string_view>

namespace quorvix {

struct FileReplaceResult {
    enum class Status { Written, OpenFailed, WriteFailed };
    Status status = Status::Written;
    int error = 0;  // errno of the failing step
};

// Writes `contents` as the whole file at `path` so that a failure never leaves
// an existing file emptied or cut short: a regular file, or a path that does
// not exist yet, is written to a temporary file beside it that is synced and
// renamed over it. A symbolic link is followed (the link stays); a file that
// may not be written is not replaced; one that is keeps its permission bits
// and, where the process may set them, its owner and group. Where the folder
// takes no temporary file, a file that may be written is written in place;
// so is anything else, such as a device or a pipe. The temporary file never
// outlives the call.
FileReplaceResult replaceFile(const std::string& path, std::string_view contents);

}  // namespace quorvix
