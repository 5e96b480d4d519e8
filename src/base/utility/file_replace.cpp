#include "base/utility/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace quorvix {

namespace {

using Status = FileReplaceResult::Status;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // A failed close can be the first report of a failed write (NFS, quotas).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        contents.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

FileReplaceResult failed(Status status) { return {status, errno}; }

FileReplaceResult writeInPlace(const std::string& path, std::string_view contents) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.get() < 0) return failed(Status::OpenFailed);
    if (!writeAll(file.get(), contents) || !file.close()) return failed(Status::WriteFailed);
    return {};
}

std::string resolvedPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

// Gives the new file the old one's owner and group where the process may
// (root may; an owner may give a group it belongs to), and answers the mode
// to set after that, since a change of owner clears the set-id bits. Set-id
// bits are dropped where the owner or the group could not be kept: they
// would mean another user or group than the old file's.
mode_t keptMode(int fd, const struct stat& existing) {
    mode_t mode = existing.st_mode & 07777;
    if (::fchown(fd, existing.st_uid, existing.st_gid) == 0) return mode;
    mode &= ~static_cast<mode_t>(S_ISUID);
    if (::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

}  // namespace

FileReplaceResult replaceFile(const std::string& path, std::string_view contents) {
    if (path.empty()) return {Status::OpenFailed, ENOENT};
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) return writeInPlace(path, contents);
    const std::string target = exists ? resolvedPath(path) : path;
    // A file its owner protected from writing stays protected, as it would
    // from a write in place.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return failed(Status::OpenFailed);

    // Unique within the process by the counter and across processes by the
    // pid; O_EXCL makes a clash with a stray file fail instead of sharing it.
    static std::atomic<unsigned> sequence{0};
    int fd = -1;
    std::string temporary_path;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary_path = target + "." + std::to_string(::getpid()) + "-" + std::to_string(sequence++) + ".tmp";
        fd = ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // A folder that takes no new file (its mode, a quota of files) does
        // not stop a write to a file that may be written: the old contents
        // are then lost if the write fails, as with any write in place.
        if (exists && errno != EEXIST) return writeInPlace(target, contents);
        return failed(Status::OpenFailed);
    }
    FileDescriptor file(fd);
    TemporaryFile temporary(temporary_path);

    if (!writeAll(file.get(), contents)) return failed(Status::WriteFailed);
    if (exists && ::fchmod(file.get(), keptMode(file.get(), existing)) != 0) return failed(Status::WriteFailed);
    if (::fsync(file.get()) != 0 || !file.close()) return failed(Status::WriteFailed);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) return failed(Status::WriteFailed);
    temporary.keep();
    return {};
}

}  // namespace quorvix
