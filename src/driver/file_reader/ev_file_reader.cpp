/*
 * Picks a reader for a recording path. A path refused by the path check gets no reader. A name not
 * ending exactly in .raw gets none and logs why. Any other path gets an unopened RawFileReader.
 */
#include <quorvix/driver/file_reader/ev_file_reader.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "base/utility/path_check.h"
namespace quorvix {

EvFileReader::~EvFileReader() = default;

std::unique_ptr<EvFileReader> EvFileReader::createFileReader(const std::string& path) {
    if (refusedPath(path, "createFileReader")) return nullptr;
    const size_t dot = path.rfind('.');
    // The match is case-sensitive and must be at the very end, so rec.RAW and rec.raw.bak are
    // refused.
    if (dot == std::string::npos || path.compare(dot, std::string::npos, ".raw") != 0) {
        // Otherwise a caller only sees no reader, with nothing to say why.
        Logger::Instance().error(__FILE__, __LINE__, "No file reader for %s: only recordings named *.raw are read",
                                 path.c_str());
        return nullptr;
    }
    return std::make_unique<RawFileReader>(path);
}

}  // namespace quorvix
