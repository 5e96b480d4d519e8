#pragma once

// A folder of its own for files that tests and fuzz targets write over and
// over: in memory where the system has /dev/shm (a file system on disk makes
// every write cost a journal commit), else under TMPDIR or /tmp. Removed with
// what is in it when the object goes.
#include <string>

namespace quorvix::test {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace quorvix::test
