/*
 * Makes a uniquely named folder with mkdtemp, in /dev/shm when that is a writable directory, and
 * removes it with its contents on destruction, ignoring any removal error so the destructor never
 * throws.
 */
#include "support/scratch_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quorvix::test {

ScratchFolder::ScratchFolder(const std::string& prefix) {
    struct stat st {};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
    const char* tmp = std::getenv("TMPDIR");
    // With /dev/shm usable, TMPDIR is never read; an empty TMPDIR counts as unset, so prefix
    // "fuzz" gives /tmp/fuzz-XXXXXX, whose X's mkdtemp replaces in place.
    std::string pattern = std::string(shm ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvix::test
