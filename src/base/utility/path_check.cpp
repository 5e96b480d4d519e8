/*
 * Refuses a path containing a NUL byte, logging the operation, the text before the NUL and the
 * byte count from it.
 */
#include "base/utility/path_check.h"

#include <quorvix/base/logging/logger.h>

namespace quorvix {

bool refusedPath(const std::string& path, const char* operation) {
    if (path.find('\0') == std::string::npos) return false;
    // %s stops at the NUL; "a\0bc" (size 4, NUL at 1) logs "a" then 3 more bytes.
    Logger::Instance().error(__FILE__, __LINE__, "%s: refused a path with an embedded NUL byte (\"%s\" then %zu more bytes)",
                             operation, path.c_str(), path.size() - path.find('\0'));
    return true;
}

}  // namespace quorvix
