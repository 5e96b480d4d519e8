#include "driver/camera/camera_config_fuzz_checks.h"

#include "driver/camera/config_fake_tools.h"
#include "driver/camera/config_test_camera.h"
#include "support/scratch_folder.h"

#include <quorvix/base/logging/logger.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvix::test {
namespace {

// Lines one import may log: per parameter the tools have, two tries of a
// tool line and a Set line; twenty notices of what they lack (two lines at
// most each); the summary and the closing line.
constexpr int kMaxImportLines = 13 * 2 * 2 + 20 * 2 + 2;

std::runtime_error systemError(const char* what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A file that lives in memory only, reached by a path through /proc.
class MemoryFile {
public:
    explicit MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) throw systemError("memfd_create");
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd() const { return fd_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    // Also moves the offset, which a duplicate of the descriptor shares, back
    // to the start: writes through it would leave a hole of zeros.
    void rewrite(const uint8_t* data, size_t size) {
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) throw systemError("ftruncate");
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw systemError("pwrite");
            done += static_cast<size_t>(n);
        }
    }
    std::string contents() const {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return text;
            text.append(buffer, static_cast<size_t>(n));
            at += n;
        }
    }

private:
    int fd_;
};

// What the logger writes to standard error while it lives, at info level.
class StderrToMemory {
public:
    explicit StderrToMemory(MemoryFile& sink) : sink_(sink) {
        static const int saved = ::dup(2);
        saved_ = saved;
        sink_.rewrite(nullptr, 0);
        std::fflush(stderr);
        ::dup2(sink_.fd(), 2);
        Logger::Instance().setLogLevel(LOG_INFO);
    }
    ~StderrToMemory() { restore(); }
    StderrToMemory(const StderrToMemory&) = delete;
    StderrToMemory& operator=(const StderrToMemory&) = delete;

    std::string stop() {
        restore();
        return sink_.contents();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        Logger::Instance().setLogLevel(LOG_FATAL);
        std::fflush(stderr);
        ::dup2(saved_, 2);
        saved_ = -1;
    }

    MemoryFile& sink_;
    int saved_ = -1;
};

// A camera with one fake tool of each kind, all journalling into one list.
struct Rig {
    Rig() {
        camera->addTool(ToolType::TOOL_TRIGGER_IN, std::make_shared<LabelTool>(journal));
        camera->addTool(ToolType::TOOL_SYNC, std::make_shared<FaultyTool>(journal));
        camera->addTool(ToolType::TOOL_ANTI_FLICKER, std::make_shared<BandTool>(journal));
        camera->addTool(ToolType::TOOL_ROI, std::make_shared<WindowTool>(journal));
    }
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<ConfigTestCamera> camera = std::make_shared<ConfigTestCamera>();
};

// The journal line that setting `value` under `name` gives, worked out apart
// from the code under test; none for a value of no settable kind.
std::optional<std::string> journalLine(const std::string& tool, const std::string& name,
                                       const nlohmann::json& value) {
    std::string kind_and_value;
    if (value.is_boolean()) {
        kind_and_value = value.get<bool>() ? "bool true" : "bool false";
    } else if (value.is_number_float()) {
        const double wide = value.get<double>();
        const double largest = std::numeric_limits<float>::max();
        // From halfway between the largest float and the next power of two
        // on, the nearest float is infinity.
        const float beyond = std::fabs(wide) >= largest + 0x1p103 ? std::numeric_limits<float>::infinity()
                                                                   : std::numeric_limits<float>::max();
        const float narrow = std::fabs(wide) > largest ? (wide > 0 ? beyond : -beyond) : static_cast<float>(wide);
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(narrow));
        kind_and_value = std::string("float ") + text;
    } else if (value.is_number_integer()) {
        const uint64_t bits =
            value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(value.get<int64_t>());
        int32_t low = 0;
        const uint32_t word = static_cast<uint32_t>(bits);
        std::memcpy(&low, &word, sizeof low);
        kind_and_value = "int " + std::to_string(low);
    } else if (value.is_string()) {
        kind_and_value = "string " + value.get<std::string>();
    } else {
        return std::nullopt;
    }
    return tool + "." + name + " " + kind_and_value;
}

// Every set that reached a tool came from the file, under its tool's name,
// through the overload of its JSON kind, at most twice (a refusal's retry);
// every value of a parameter the tool has was tried; the names a tool lacks
// were tried twenty times at most.
std::string checkJournal(const Rig& rig, const std::string& text) {
    nlohmann::json document;
    std::istringstream in(text);
    in >> document;
    struct Expected {
        bool known = false;
        int seen = 0;
    };
    std::map<std::string, Expected> expected;
    for (const auto& tool_item : document.items()) {
        const std::shared_ptr<CameraTool> tool = rig.camera->getTool(tool_item.key());
        if (!tool) continue;
        const std::map<std::string, BasicParameterInfo> params = tool->getAllParamInfo();
        for (const auto& item : tool_item.value().items()) {
            const std::optional<std::string> line = journalLine(tool_item.key(), item.key(), item.value());
            if (line) expected[*line].known = params.count(item.key()) != 0;
        }
    }
    int unknown_sets = 0;
    for (const std::string& line : *rig.journal) {
        const auto found = expected.find(line);
        if (found == expected.end()) return "a set the file does not hold: " + line;
        if (++found->second.seen > 2) return "a value set more than twice: " + line;
        if (!found->second.known) ++unknown_sets;
    }
    if (unknown_sets > 20) return "more than twenty sets of names the tools lack";
    for (const auto& [line, entry] : expected) {
        if (entry.known && entry.seen == 0) return "a value of a known parameter never set: " + line;
    }
    return "";
}

int lineCount(const std::string& text) {
    int count = 0;
    for (char c : text) count += c == '\n';
    return count;
}


std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string checkCameraConfigInput(const uint8_t* data, size_t size) {
    static MemoryFile input("config-input");
    static MemoryFile log_sink("config-log");
    static ScratchFolder folder("quorvix-config");
    input.rewrite(data, size);

    Rig rig;
    std::optional<bool> answer;
    bool parse_error = false;
    std::string other;
    StderrToMemory capture(log_sink);
    try {
        answer = rig.camera->importCameraConfig(input.path());
    } catch (const nlohmann::json::parse_error&) {
        parse_error = true;
    } catch (const std::exception& e) {
        other = e.what();
    } catch (...) {
        other = "not of the standard family";
    }
    const std::string log = capture.stop();
    if (!other.empty()) return "an exception other than a parse error left the import: " + other;
    if (parse_error && answer) return "a parse error and an answer";
    if (!answer.value_or(false)) {
        if (!rig.journal->empty()) return "a failed import set " + rig.journal->front();
        if (lineCount(log) > 1) return "a failed import logged more than its error:\n" + log;
        return "";
    }
    if (lineCount(log) > kMaxImportLines) return "an import logged " + std::to_string(lineCount(log)) + " lines";
    if (log.find("Configuration applied from") == std::string::npos) return "no closing line:\n" + log;
    const std::string journal_fault = checkJournal(rig, std::string(reinterpret_cast<const char*>(data), size));
    if (!journal_fault.empty()) return journal_fault;

    // Whatever state the file left is saved and restored exactly.
    const std::string saved = folder.file("saved.json");
    const std::string again = folder.file("again.json");
    if (!rig.camera->exportCameraConfig(saved)) return "the state after the import could not be exported";
    Rig fresh;
    if (!fresh.camera->importCameraConfig(saved)) return "an exported file could not be imported";
    if (!fresh.camera->exportCameraConfig(again)) return "the restored state could not be exported";
    if (readWhole(again) != readWhole(saved)) return "an exported state does not come back:\n" + readWhole(saved);
    return "";
}

}  // namespace quorvix::test
