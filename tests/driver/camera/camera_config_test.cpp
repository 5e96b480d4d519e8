// Saving and restoring every tool parameter of a camera through a JSON file,
// on a camera that is only a map of fake tools.
#include "driver/camera/config_fake_tools.h"
#include "driver/camera/config_test_camera.h"
#include "hal/tools/tool_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace quorvix {
namespace {

namespace fs = std::filesystem;
using test::BandTool;
using test::ConfigTestCamera;
using test::occurrences;
using test::FaultyTool;
using test::Journal;
using test::LabelTool;
using test::ToolLog;
using test::WindowTool;

class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX of this buffer in place and creates the folder, so
        // pattern.data() is passed as a writable buffer and the returned pointer holds the final,
        // unique name.
        std::string pattern = (fs::temp_directory_path() / "quorvix_config_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // Tests leave this folder or its files without write permission (0555, 0444). Restoring
        // owner rights first lets remove_all delete the entries. The error_code overloads keep the
        // destructor from throwing when either step fails.
        fs::permissions(path_, fs::perms::owner_all, ignored);
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // directory_iterator yields names in no set order, so they are sorted before tests compare
        // them against a fixed vector such as {"camera.json", "current.json"}.
        for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

// Reads the whole file as raw bytes. If it cannot be opened, nothing is copied and the result is
// an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    // Creates or truncates the file and writes the bytes unchanged. A failure to open or write is
    // not reported here.
    std::ofstream(path, std::ios::binary) << text;
}

// Every line in order, each after the one before.
void expectLinesInOrder(const std::string& log, const std::vector<std::string>& lines) {
    // at moves past each match, so every later line is searched only after the earlier one. For
    // the log "B A" and lines {"A", "B"}, A is found at 2, at becomes 3, and B is then missing.
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        // On failure ASSERT_NE returns only from this helper, not from the calling test. The
        // message prints the whole log for diagnosis.
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nlog:\n" << log;
        at = found + line.size();
    }
}

// A fresh camera's configuration, as the file holds it.
const char* const kFreshExport = R"({
    "Band": {
        "duty_cycle": 50.0,
        "enable": false,
        "filter_mode": "Band cut",
        "high_frequency": 520,
        "low_frequency": 50
    },
    "Faulty": {
        "throwing": true,
        "unreadable": 0
    },
    "Label": {},
    "Window": {
        "enable": false,
        "gain": 0.10000000149011612,
        "mode": "ROI",
        "width": 640,
        "x": 0
    }
})";

// A camera with one tool of each kind, and the journal of their sets.
struct ConfigRig {
    // Tools are added in the order Label, Faulty, Band, Window. That differs from the alphabetical
    // key order in kFreshExport, so the export test shows that sorting does not come from
    // insertion order.
    ConfigRig() {
        camera->addTool(ToolType::TOOL_TRIGGER_IN, label);
        camera->addTool(ToolType::TOOL_SYNC, faulty);
        camera->addTool(ToolType::TOOL_ANTI_FLICKER, band);
        camera->addTool(ToolType::TOOL_ROI, window);
    }

    // Puts the window where no single step of the way is refused.
    void placeWindow(int x, int width) {
        // The window refuses an x and width that do not fit together; the cases below show width
        // 1280 refused with x 600, and x 700 refused with width 640. Shrinking width to 1 first
        // lets any wanted x be accepted. The wanted width then fits beside it.
        ASSERT_TRUE(window->set("width", 1));
        ASSERT_TRUE(window->set("x", x));
        ASSERT_TRUE(window->set("width", width));
    }

    // One journal shared by all four tools records every set that reaches any of them, as
    // "Tool.param kind value". This keeps the order across tools visible to the import tests.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<WindowTool> window = std::make_shared<WindowTool>(journal);
    std::shared_ptr<BandTool> band = std::make_shared<BandTool>(journal);
    std::shared_ptr<FaultyTool> faulty = std::make_shared<FaultyTool>(journal);
    std::shared_ptr<LabelTool> label = std::make_shared<LabelTool>(journal);
    std::shared_ptr<ConfigTestCamera> camera = std::make_shared<ConfigTestCamera>();
};

// Deriving from both gtest's Test and ConfigRig gives each TEST_F a fresh camera, fresh tools, an
// empty journal and its own temporary folder.
class CameraConfigTest : public testing::Test, public ConfigRig {
protected:
    TempDir dir;
};

// ---- Export ----

TEST_F(CameraConfigTest, ExportWritesEveryToolSortedAndIndentedWithoutFinalNewline) {
    const std::string path = dir.file("camera.json");
    // Collects the log written while it lives; tests read it with text() and match lines of the
    // form "LEVEL| message".
    ToolLog log;
    ASSERT_TRUE(camera->exportCameraConfig(path));
    // The comparison is byte for byte: sorted keys, four-space indent, no final newline. The float
    // gain 0.1f appears as the double 0.10000000149011612, its exact value once widened.
    EXPECT_EQ(readFile(path), kFreshExport);
    expectLinesInOrder(log.text(), {"INFO| Parameters saved to " + path});
    // Export only reads the tools; the label's text must keep its initial value afterwards.
    EXPECT_TRUE(label->text == "front") << "reading must not change a tool";
}

TEST_F(CameraConfigTest, ExportWritesTextOutsideAsciiAsItIs) {
    band->mode = "Bänd cut";
    const std::string path = dir.file("camera.json");
    ASSERT_TRUE(camera->exportCameraConfig(path));
    EXPECT_EQ(nlohmann::json::parse(readFile(path))["Band"]["filter_mode"], "Bänd cut");
    EXPECT_NE(readFile(path).find("\"Bänd cut\""), std::string::npos);
}

TEST_F(CameraConfigTest, ExportOfACameraWithoutToolsWritesNull) {
    // After close() the camera holds no tools, so nothing is added to the JSON value and it dumps
    // as the literal null.
    camera->close();
    const std::string path = dir.file("camera.json");
    ASSERT_TRUE(camera->exportCameraConfig(path));
    EXPECT_EQ(readFile(path), "null");
}

TEST_F(CameraConfigTest, ExportSkipsAToolThatReportsATypeTheCameraLacks) {
    auto camera_with_stray = std::make_shared<ConfigTestCamera>();
    // This window is registered under TOOL_ROI but reports TOOL_BIAS. Export logs an error and a
    // warning for it and keeps only Band in the file.
    camera_with_stray->addTool(ToolType::TOOL_ROI, std::make_shared<WindowTool>(journal, ToolType::TOOL_BIAS));
    camera_with_stray->addTool(ToolType::TOOL_ANTI_FLICKER, band);
    const std::string path = dir.file("camera.json");
    ToolLog log;
    ASSERT_TRUE(camera_with_stray->exportCameraConfig(path));
    const std::string text = log.text();
    expectLinesInOrder(text, {"ERR| Tool not found", "WARN| Tool not found: Window, skipping..."});
    const nlohmann::json saved = nlohmann::json::parse(readFile(path));
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved.contains("Band"));
}

TEST_F(CameraConfigTest, ExportThatCannotSerialiseLeavesThePreviousFileWhole) {
    const std::string path = dir.file("camera.json");
    writeFile(path, "previous");
    // These bytes are not valid UTF-8, so nlohmann's dump throws type_error. The exception leaves
    // export uncaught.
    band->mode = "\xff\xfe";
    EXPECT_THROW(camera->exportCameraConfig(path), nlohmann::json::type_error);
    EXPECT_EQ(readFile(path), "previous");
    // Besides the old content staying intact, no half-written or temporary file may remain beside
    // it.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"camera.json"});
}

TEST_F(CameraConfigTest, ExportReplacesAnExistingFileKeepingItsModeAndTheLinkToIt) {
    const std::string path = dir.file("camera.json");
    // 10000 bytes is longer than the new text. A write over the old bytes without truncation would
    // leave a tail that the exact comparison below would catch.
    writeFile(path, std::string(10000, 'x'));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string link = dir.file("current.json");
    // A relative link inside the same folder. Exporting through it must write the target and leave
    // current.json a symbolic link.
    fs::create_symlink("camera.json", link);

    ASSERT_TRUE(camera->exportCameraConfig(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(path), kFreshExport);
    // 0640 is owner read/write and group read; the mode set before export must survive the
    // replacement.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"camera.json", "current.json"}));
}

TEST_F(CameraConfigTest, ExportLeavesAWriteProtectedFileAlone) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
    const std::string path = dir.file("camera.json");
    writeFile(path, "previous");
    // The folder stays writable, so creating a new file there would succeed. The test requires
    // that an unwritable file is neither written nor swapped for another one: export answers false
    // and logs the open failure.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ToolLog log;
    EXPECT_FALSE(camera->exportCameraConfig(path));
    expectLinesInOrder(log.text(), {"ERR| Failed to open " + path + " file for writing."});
    EXPECT_EQ(readFile(path), "previous");
}

// A device whose every write runs out of room. Root gets a node of its own in
// the test folder, so that a fault which replaced the file could not take the
// system's /dev/full with it.
std::string fullDevice(const TempDir& dir) {
    // mknod needs privilege, so only root gets its own node, with the device numbers of the
    // system's full device. Anyone else falls back to the shared /dev/full.
    const std::string own = dir.file("full");
    if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) return own;
    return "/dev/full";
}

TEST_F(CameraConfigTest, ExportToAFullDeviceAnswersFalse) {
    const std::string device = fullDevice(dir);
    // When neither node exists there is nothing to write into, and the test is skipped.
    if (!fs::is_character_file(device)) GTEST_SKIP() << "this system has no /dev/full";
    ToolLog log;
    EXPECT_FALSE(camera->exportCameraConfig(device));
    const std::string text = log.text();
    // The log must carry strerror(ENOSPC) after the path. No "Parameters saved" line may follow.
    expectLinesInOrder(text, {"ERR| Failed to write " + device + " file: " + std::strerror(ENOSPC)});
    EXPECT_EQ(occurrences(text, "Parameters saved"), 0);
    // A character device cannot be swapped for a regular file; after export it must still be the
    // same kind of node.
    EXPECT_TRUE(fs::is_character_file(device)) << "a device is written in place, never replaced";
}

TEST_F(CameraConfigTest, ExportIntoAMissingFolderAnswersFalse) {
    const std::string path = dir.file("missing/camera.json");
    ToolLog log;
    EXPECT_FALSE(camera->exportCameraConfig(path));
    expectLinesInOrder(log.text(), {"ERR| Failed to open " + path + " file for writing."});
    // Export must not create missing folders along the path.
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// A mount over a test folder, in a mount namespace of this thread's own so
// that nothing outside the test sees it. Needs root; whyNot() says why not.
class PrivateMount {
public:
    // Leaves why_ empty and mounted_ true only when both the namespace setup and this mount
    // succeed. Otherwise why_ holds the strerror text of the failing step.
    PrivateMount(const std::string& path, const char* source, const char* type, unsigned long flags,
                 const char* options)
        : path_(path) {
        // Done once per process by a static initialiser. Unsharing gives a new mount namespace;
        // marking / recursively private keeps later mounts from spreading back out of it. The ?:
        // reads errno only when one of the two calls failed, and && skips the second call when
        // unshare already failed.
        static const int unshared = ::unshare(CLONE_NEWNS) == 0 &&
                                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                                        ? 0
                                        : errno;
        if (unshared != 0) {
            why_ = std::string("cannot mount here: ") + std::strerror(unshared);
        } else if (::mount(source, path.c_str(), type, flags, options) != 0) {
            why_ = std::string("cannot mount here: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~PrivateMount() {
        // MNT_DETACH unmounts even while the mount is still busy. Nothing is unmounted when the
        // constructor failed.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    PrivateMount(const PrivateMount&) = delete;
    PrivateMount& operator=(const PrivateMount&) = delete;

    const std::string& whyNot() const { return why_; }
    // On Linux, MS_RDONLY given together with the first MS_BIND is ignored. A bind mount becomes
    // read-only only through a later MS_REMOUNT carrying MS_BIND | MS_RDONLY, which is what
    // ReadOnlyFolder passes here.
    bool remount(unsigned long flags) {
        if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0) return true;
        why_ = std::string("cannot remount: ") + std::strerror(errno);
        return false;
    }

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

bool canCreateIn(const std::string& folder) {
    const std::string probe = folder + "/.probe";
    // O_EXCL makes the call create a new file or fail. An existing .probe also counts as failure.
    // The probe is deleted again so the folder's entries stay unchanged.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// A folder in which nothing can be created. Mode bits stop an ordinary user;
// root passes them, so for root the folder becomes a read-only bind mount.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string& path) : path_(path) {
        ::chmod(path.c_str(), 0555);
        // For an ordinary user the 0555 mode already stops creation, and no mount is made.
        if (!canCreateIn(path)) return;
        // Root passes mode bits, so the folder is bind-mounted onto itself and then remounted
        // read-only.
        mount_.emplace(path, path.c_str(), nullptr, MS_BIND, nullptr);
        // why_ is set only when the remount succeeded yet a file can still be created. A failed
        // mount or remount reports its own reason through whyNot().
        if (mount_->whyNot().empty() && mount_->remount(MS_BIND | MS_RDONLY) && canCreateIn(path)) {
            why_ = "the read-only mount takes new files";
        }
    }
    ~ReadOnlyFolder() {
        // The mount goes first so the chmod below reaches the real folder rather than the
        // read-only mount. TempDir's removal also needs the folder writable again.
        mount_.reset();
        ::chmod(path_.c_str(), 0755);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Empty when the folder is read-only.
    std::string whyNot() const { return mount_ && !mount_->whyNot().empty() ? mount_->whyNot() : why_; }

private:
    std::string path_;
    std::optional<PrivateMount> mount_;
    std::string why_;
};

TEST_F(CameraConfigTest, ExportIntoAReadOnlyFolderAnswersFalseAndLeavesItAsItWas) {
    const std::string existing = dir.file("camera.json");
    const std::string fresh = dir.file("other.json");
    writeFile(existing, "previous");
    ASSERT_EQ(::chmod(existing.c_str(), 0444), 0);  // a file that may be written is written in place
    // The folder is made read-only only after its file exists with mode 0444.
    ReadOnlyFolder read_only(dir.path());
    if (!read_only.whyNot().empty()) GTEST_SKIP() << read_only.whyNot();

    // Both a file that exists and one that does not must fail to open. Each attempt gets its own
    // log.
    for (const std::string& path : {existing, fresh}) {
        ToolLog log;
        EXPECT_FALSE(camera->exportCameraConfig(path)) << path;
        expectLinesInOrder(log.text(), {"ERR| Failed to open " + path + " file for writing."});
    }
    EXPECT_EQ(readFile(existing), "previous");
    // Neither attempt may leave a new or temporary file behind.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"camera.json"});
}

// A folder that takes no new file while its file may be written: by its mode
// for an ordinary user; for root (whom modes do not stop), a file system
// with room for one file only.
TEST_F(CameraConfigTest, ExportWritesInPlaceWhereTheFolderTakesNoTemporaryFile) {
    const std::string folder = dir.file("full");
    fs::create_directory(folder);
    std::optional<PrivateMount> one_file;
    if (::geteuid() == 0) {
        one_file.emplace(folder, "tmpfs", "tmpfs", 0, "size=64k,nr_inodes=2");
        if (!one_file->whyNot().empty()) GTEST_SKIP() << one_file->whyNot();
    }
    const std::string path = folder + "/camera.json";
    // 5000 bytes is longer than the export, so the in-place write must also truncate for the exact
    // comparison below to hold.
    writeFile(path, std::string(5000, 'x'));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // For an ordinary user the 0555 folder refuses new files, while the 0640 file stays writable
    // by its owner.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    // Guards the premise: if a probe could still be created, the test would not be testing what
    // its name says.
    ASSERT_FALSE(canCreateIn(folder));

    ToolLog log;
    // The existing file is written in place. A new name in the same folder cannot be created, so
    // the second export answers false.
    EXPECT_TRUE(camera->exportCameraConfig(path));
    EXPECT_FALSE(camera->exportCameraConfig(folder + "/other.json"));
    expectLinesInOrder(log.text(), {"INFO| Parameters saved to " + path,
                                    "ERR| Failed to open " + folder + "/other.json file for writing."});
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(readFile(path), kFreshExport);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Exactly one entry, camera.json: no temporary file was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Only root may give a file to another user; the replaced file keeps them.
TEST_F(CameraConfigTest, ExportKeepsTheOwnerAndGroupOfTheFileItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    const std::string path = dir.file("camera.json");
    writeFile(path, "previous");
    // The owner and group are set to values other than root's. 02660 adds the set-group-id bit to
    // read/write for owner and group.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65533), 0);
    ASSERT_EQ(::chmod(path.c_str(), 02660), 0);

    ASSERT_TRUE(camera->exportCameraConfig(path));
    EXPECT_EQ(readFile(path), kFreshExport);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    // Masking with 07777 keeps the permission and special bits and drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 02660u) << "the set-group-id bit goes with the kept group";
}

// The file system fills up while the new file is written: the old one must
// stay whole. The new text is larger than the whole file system, so even a
// write that first truncated the old file would run out of room.
TEST_F(CameraConfigTest, ExportOntoAFullFileSystemAnswersFalseAndKeepsThePreviousFile) {
    const std::string folder = dir.file("small");
    fs::create_directory(folder);
    // A tmpfs of 16k inside the private namespace. When mounting is not allowed, the test is
    // skipped.
    PrivateMount small(folder, "tmpfs", "tmpfs", 0, "size=16k");
    if (!small.whyNot().empty()) GTEST_SKIP() << small.whyNot();
    const std::string path = folder + "/camera.json";
    writeFile(path, "previous");
    // A 20000-byte string makes the export larger than the whole 16k file system.
    band->mode = std::string(20000, 'b');

    ToolLog log;
    EXPECT_FALSE(camera->exportCameraConfig(path));
    expectLinesInOrder(log.text(), {"ERR| Failed to write " + path + " file: " + std::strerror(ENOSPC)});
    EXPECT_EQ(readFile(path), "previous");
    // The only entry is still camera.json; no partial temporary file stays behind.
    EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "camera.json");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// ---- Import ----

enum class Answer { True, False, ParseError };

// Answer::True and Answer::False are what importCameraConfig returns. ParseError means it threw
// nlohmann's parse_error instead of returning.
struct ImportCase {
    const char* name;
    std::optional<std::string> file;  // no file at all when empty; "<folder>" names the folder itself
    Answer answer;
    std::vector<std::string> calls;  // every setParam that reached a tool, in order
    std::vector<std::string> lines;  // in order; %p stands for the path
};

const std::vector<ImportCase>& importCases() {
    // Built once and shared by every run. A set the tool refuses shows up twice in calls: once in
    // name order, once on its retry. Integers reach the tool as their low 32 bits; for example
    // 4294967301 is 2^32 + 5 and arrives as 5, while 18446744073709551615 arrives as -1.
    static const std::vector<ImportCase> cases = {
        {"missing file", std::nullopt, Answer::False, {}, {"ERR| Failed to open config file: %p"}},
        {"folder", std::string("<folder>"), Answer::False, {}, {"ERR| Failed to open config file: %p"}},
        {"empty file", std::string(""), Answer::ParseError, {}, {}},
        {"comment", std::string("// saved\n{}"), Answer::ParseError, {}, {}},
        {"cut short", std::string(R"({"Window": {"x": 1)"), Answer::ParseError, {}, {}},
        {"invalid UTF-8", std::string("{\"Window\": {\"mode\": \"\xff\"}}"), Answer::ParseError, {}, {}},
        {"null", std::string("null"), Answer::True, {}, {}},
        {"empty object", std::string("{}"), Answer::True, {}, {}},
        {"empty array", std::string("[]"), Answer::True, {}, {}},
        {"array of tools",
         std::string("[1, 2]"),
         Answer::True,
         {},
         {"WARN| Tool not found: 0, skipping...", "WARN| Tool not found: 1, skipping..."}},
        {"a tool name alone", std::string(R"("Window")"), Answer::True, {}, {"WARN| Tool not found: , skipping..."}},
        {"array of parameters",
         std::string(R"({"Window": [true, 3]})"),
         Answer::True,
         {"Window.0 bool true", "Window.1 int 3", "Window.0 bool true", "Window.1 int 3"},
         {"ERR| Set bool parameter '0' not implemented", "INFO| Set Window.0 = true",
          "ERR| Set int parameter '1' not implemented", "INFO| Set Window.1 = 3", "INFO| Set Window.0 = true",
          "INFO| Set Window.1 = 3"}},
        {"a single number as the tool",
         std::string(R"({"Window": 5})"),
         Answer::True,
         {"Window. int 5", "Window. int 5"},
         {"INFO| Set Window. = 5"}},
        {"objects, arrays and null as values",
         std::string(R"({"Window": {"x": {"a": 1}, "width": [1], "gain": null}})"),
         Answer::True,
         {},
         {"WARN| Unsupported parameter type for Window.gain, skipped.",
          "WARN| Unsupported parameter type for Window.width, skipped.",
          "WARN| Unsupported parameter type for Window.x, skipped."}},
        {"repeated key", std::string(R"({"Window": {"x": 1, "x": 7}})"), Answer::True, {"Window.x int 7"},
         {"INFO| Set Window.x = 7"}},
        {"second value after the first",
         std::string(R"({"Window": {"x": 3}} {"Window": {"x": 4}})"),
         Answer::True,
         {"Window.x int 3"},
         {}},
        {"text after the value", std::string(R"({"Window": {"x": 3}} not json)"), Answer::True, {"Window.x int 3"},
         {}},
        {"byte order mark", std::string("\xEF\xBB\xBF{\"Window\": {\"x\": 2}}"), Answer::True, {"Window.x int 2"}, {}},
        {"integers keep their low 32 bits",
         std::string(R"({"Band": {"duty_cycle": 18446744073709551615, "high_frequency": 4294967301,
                                  "low_frequency": 2147483648}})"),
         Answer::True,
         {"Band.duty_cycle int -1", "Band.high_frequency int 5", "Band.low_frequency int -2147483648",
          "Band.duty_cycle int -1", "Band.high_frequency int 5"},
         {"INFO| Set Band.duty_cycle = 18446744073709551615", "INFO| Set Band.high_frequency = 4294967301",
          "INFO| Set Band.low_frequency = 2147483648"}},
        {"negative integers",
         std::string(R"({"Window": {"x": -4294967297}})"),
         Answer::True,
         {"Window.x int -1"},
         {"INFO| Set Window.x = -4294967297"}},
        {"integer beyond 64 bits is a floating-point number",
         std::string(R"({"Band": {"duty_cycle": 18446744073709551616}})"),
         Answer::True,
         {"Band.duty_cycle float 1.84467441e+19", "Band.duty_cycle float 1.84467441e+19"},
         {}},
        {"numbers beyond the float range",
         // The first float beyond the largest is infinity, from halfway on.
         std::string(R"({"Band": {"duty_cycle": 1e300, "high_frequency": 3.40282356e38,
                                  "low_frequency": 3.4028235677973366e38},
                         "Window": {"gain": -1e300, "x": 1e-50}})"),
         Answer::True,
         {"Band.duty_cycle float inf", "Band.high_frequency float 3.40282347e+38", "Band.low_frequency float inf",
          "Band.duty_cycle float inf", "Band.high_frequency float 3.40282347e+38", "Band.low_frequency float inf",
          "Window.gain float -inf", "Window.x float 0", "Window.x float 0"},
         {"INFO| Set Band.duty_cycle = 1e+300", "INFO| Set Window.gain = -1e+300"}},
        {"integer for a float parameter",
         std::string(R"({"Band": {"duty_cycle": 50}})"),
         Answer::True,
         {"Band.duty_cycle int 50", "Band.duty_cycle int 50"},
         {"ERR| Parameter duty_cycle is not of type INT", "INFO| Set Band.duty_cycle = 50"}},
        {"fraction for a float parameter", std::string(R"({"Band": {"duty_cycle": 50.0}})"), Answer::True,
         {"Band.duty_cycle float 50"}, {"INFO| Set Band.duty_cycle = 50.0"}},
        {"tool names match exactly",
         std::string(R"({"window": {"x": 1}, "Nope": {}, "Window": {"x": 4}})"),
         Answer::True,
         {"Window.x int 4"},
         {"WARN| Tool not found: Nope, skipping...", "INFO| Set Window.x = 4",
          "WARN| Tool not found: window, skipping..."}},
        {"unknown parameter",
         std::string(R"({"Band": {"zoom": 2}})"),
         Answer::True,
         {"Band.zoom int 2", "Band.zoom int 2"},
         {"ERR| Parameter zoom not found", "INFO| Set Band.zoom = 2"}},
        {"a value refused on its retry too",
         std::string(R"({"Window": {"width": 640, "x": 700}})"),
         Answer::True,
         {"Window.width int 640", "Window.x int 700", "Window.x int 700"},
         {}},
        {"a tool that throws",
         std::string(R"({"Faulty": {"throwing": false, "unreadable": 3}})"),
         Answer::True,
         {"Faulty.throwing bool false", "Faulty.unreadable int 3"},
         {"ERR| Failed to set Faulty.throwing: RegisterController: Register not found",
          "INFO| Set Faulty.unreadable = 3"}},
        {"a string parameter", std::string(R"({"Label": {"text": "rear"}})"), Answer::True,
         {"Label.text string rear"}, {"INFO| Set Label.text = \"rear\""}},
        // Read by the parser as a number it cannot hold; values before it are not applied.
        {"a number beyond the double range",
         std::string(R"({"Band": {"low_frequency": 60}, "Window": {"gain": 1e400}})"),
         Answer::False,
         {},
         {"ERR| Failed to parse config file %p: "}},
        {"a negative number beyond the double range", std::string(R"([{"x": 1}, -1e400])"), Answer::False, {},
         {"ERR| Failed to parse config file %p: "}},
    };
    return cases;
}

// Replaces only the first %p; each expected line holds at most one.
std::string withPath(std::string line, const std::string& path) {
    const size_t at = line.find("%p");
    if (at != std::string::npos) line.replace(at, 2, path);
    return line;
}

// Sums the occurrences of part over all expected lines. The counts are compared with the real log,
// so a line of a counted kind that the case does not expect is caught.
size_t countIn(const std::vector<std::string>& lines, const std::string& part) {
    size_t count = 0;
    for (const std::string& line : lines) count += occurrences(line, part);
    return count;
}

TEST(CameraConfigImport, EachKindOfFile) {
    TempDir dir;
    for (const ImportCase& c : importCases()) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case keeps the journal and tool values of one case from leaking into the
        // next.
        ConfigRig rig;
        std::string path = dir.file("camera.json");
        // Removes the previous case's file so the missing-file case finds nothing at the path.
        fs::remove(path);
        // For "<folder>" the import is pointed at the temporary folder itself, which exists but
        // cannot be read as a file.
        if (c.file && *c.file == "<folder>") {
            path = dir.path();
        } else if (c.file) {
            writeFile(path, *c.file);
        }

        ToolLog log;
        std::optional<bool> answer;
        // Only parse_error is caught, leaving answer empty to mark the ParseError cases. Any other
        // exception escapes and fails the test.
        try {
            answer = rig.camera->importCameraConfig(path);
        } catch (const nlohmann::json::parse_error&) {
        }
        const std::string text = log.text();

        switch (c.answer) {
            case Answer::True: EXPECT_EQ(answer, std::optional<bool>(true)); break;
            case Answer::False: EXPECT_EQ(answer, std::optional<bool>(false)); break;
            case Answer::ParseError: EXPECT_FALSE(answer.has_value()) << "no parse error"; break;
        }
        // The journal must equal calls exactly, including retries and the order across tools.
        EXPECT_EQ(*rig.journal, c.calls);

        std::vector<std::string> lines;
        for (const std::string& line : c.lines) lines.push_back(withPath(line, path));
        // Every successful import ends with this line, so the cases do not list it.
        if (c.answer == Answer::True) lines.push_back("INFO| Configuration applied from " + path);
        expectLinesInOrder(text, lines);
        // Each kind must occur as often as the expected lines contain it. This also forbids, for
        // instance, an applied line after a parse error.
        for (const char* kind : {"Tool not found: ", "Unsupported parameter type", "Failed to set",
                                 "Configuration applied", "Failed to open config file", "Failed to parse"}) {
            EXPECT_EQ(occurrences(text, kind), countIn(lines, kind)) << kind << "\n" << text;
        }
        // Every set that came back is followed by its Set line.
        EXPECT_EQ(occurrences(text, "INFO| Set ") + occurrences(text, "ERR| Failed to set "),
                  rig.journal->size())
            << text;
    }
}

// What the file holds and the camera lacks is told twenty times per import,
// then summed up in one line; the values the camera has are all applied.
TEST_F(CameraConfigTest, ImportTellsOfTwentyThingsItLacksThenHowManyMore) {
    const std::string path = dir.file("camera.json");
    nlohmann::json file;
    // Fifteen tool names the camera lacks, Missing100 to Missing114.
    for (int i = 0; i < 15; ++i) file["Missing" + std::to_string(100 + i)] = 1;
    // Ten parameter names the window does not know, each holding an int.
    for (int i = 0; i < 10; ++i) file["Window"]["unknown" + std::to_string(100 + i)] = i;
    file["Window"]["width"] = 1280;  // refused until x is set, so tried twice
    file["Window"]["x"] = 0;
    // An array value is an unsupported parameter type. Band sorts before every other key, so this
    // is the first notice.
    file["Band"]["nested"] = nlohmann::json::array();
    file["Band"]["low_frequency"] = 60;
    writeFile(path, file.dump());
    // With x at 5, the window refuses width 1280 in the first pass. After x 0 is applied, the
    // retry of width succeeds.
    window->set("x", 5);

    ToolLog log;
    ASSERT_TRUE(camera->importCameraConfig(path));
    const std::string text = log.text();
    // Band first: its unsupported value is the first notice; then 15 missing
    // tools, then 4 of the unknown parameters (each refused by the tool);
    // the other 6 and the retries of the 4 are left out.
    EXPECT_EQ(occurrences(text, "Unsupported parameter type"), 1);
    // 1 unsupported value, 15 missing tools and 4 refused unknowns make the 20 notices told. The
    // other 6 unknowns and the 4 retries are the 10 left out, as the summary line counts.
    EXPECT_EQ(occurrences(text, "Tool not found"), 15);
    EXPECT_EQ(occurrences(text, "ERR| Set int parameter 'unknown"), 4) << text;
    expectLinesInOrder(text, {"WARN| 10 more warnings of the import from " + path + " left out",
                              "INFO| Configuration applied from " + path});
    const Journal expected = {"Band.low_frequency int 60", "Window.unknown100 int 0", "Window.unknown101 int 1",
                              "Window.unknown102 int 2", "Window.unknown103 int 3", "Window.width int 1280",
                              "Window.x int 0", "Window.width int 1280"};
    EXPECT_EQ(*journal, expected);
}

// A file of one long array: the log stays a few lines long.
TEST_F(CameraConfigTest, ImportOfALongArrayLogsAFewLines) {
    const std::string path = dir.file("camera.json");
    std::string items;
    // The loop gives 200000 items, plus the final one written below: 200001 per array.
    for (int i = 0; i < 200000; ++i) items += "1,";
    writeFile(path, "{\"Window\": [" + items + "1], \"Zoom\": [" + items + "2]}");
    ToolLog log;
    ASSERT_TRUE(camera->importCameraConfig(path));
    const std::string text = log.text();
    // On failure only the first 4000 characters are printed, keeping the report readable.
    EXPECT_LE(test::lineCount(text), 50) << text.substr(0, 4000);
    // 199981 parameters and one tool past the first twenty, and the twenty retries.
    EXPECT_EQ(occurrences(text, "WARN| 200002 more warnings of the import from " + path + " left out"), 1)
        << text.substr(0, 4000);
}

// ---- Round trips ----

struct ToolState {
    // Each row keeps x + width at most 1280 and low below high, so every row is a state the tools
    // accept.
    int x;
    int width;
    float gain;
    bool window_on;
    const char* window_mode;
    int low;
    int high;
    float duty;
    bool band_on;
    const char* band_mode;
};

// 4 rows; the ExportImportExport test runs each as wanted over each as before, 16 pairs in all.
const ToolState kStates[] = {
    {0, 640, 0.1f, false, "ROI", 50, 520, 50.0f, false, "Band cut"},  // as built
    {0, 1280, 1.0f, false, "RONI", 50, 60, 100.0f, true, "Band cut"},
    {600, 640, 2.5f, true, "RONI", 300, 310, 12.5f, true, "Band pass"},
    {1279, 1, 8.0f, true, "ROI", 519, 520, 0.0f, false, "Band pass"},
};

// Window values go through set, so the tool checks and journals them; placeWindow orders x and
// width so they are accepted. Band values are written straight into the fields, without any check
// or journal entry.
void putInto(ConfigRig& rig, const ToolState& state) {
    rig.placeWindow(state.x, state.width);
    ASSERT_TRUE(rig.window->set("gain", state.gain));
    ASSERT_TRUE(rig.window->set("enable", state.window_on));
    ASSERT_TRUE(rig.window->set("mode", std::string(state.window_mode)));
    rig.band->low = state.low;
    rig.band->high = state.high;
    rig.band->duty = state.duty;
    rig.band->enabled = state.band_on;
    rig.band->mode = state.band_mode;
}

// Values that depend on each other come back whatever state the camera was
// in: a saved window or band that a name-order pass alone would refuse.
TEST_F(CameraConfigTest, ExportImportExportGivesTheSameFileFromEveryState) {
    const std::string saved = dir.file("saved.json");
    const std::string again = dir.file("again.json");
    for (const ToolState& wanted : kStates) {
        for (const ToolState& before : kStates) {
            // The pointer difference from kStates gives each row's index for the trace, e.g. "2
            // over 1".
            SCOPED_TRACE(std::to_string(&wanted - kStates) + " over " + std::to_string(&before - kStates));
            ConfigRig rig;
            putInto(rig, wanted);
            ASSERT_TRUE(rig.camera->exportCameraConfig(saved));
            putInto(rig, before);
            // The before state can make a name-order pass refuse a value, such as high 60 while
            // low is 300. The import must still restore every saved value.
            ASSERT_TRUE(rig.camera->importCameraConfig(saved));
            ASSERT_TRUE(rig.camera->exportCameraConfig(again));
            // Equal files mean every exported value came back. The two checks below read x through
            // the tool and high straight from its field.
            EXPECT_EQ(readFile(again), readFile(saved));
            EXPECT_EQ(std::get<int>(*rig.window->get("x")), wanted.x);
            EXPECT_EQ(rig.band->high, wanted.high);
        }
    }
}

TEST_F(CameraConfigTest, ImportSetsEachValueInNameOrderThroughItsWrittenKindRetryingRefusalsOnce) {
    const std::string path = dir.file("camera.json");
    // State 1 is saved; state 2 is then put in, so its x 600 and low 300 make the import's first
    // width and high refused.
    putInto(*this, kStates[1]);
    ASSERT_TRUE(camera->exportCameraConfig(path));
    putInto(*this, kStates[2]);
    // Clearing here leaves only the sets made by the import itself.
    journal->clear();
    ASSERT_TRUE(camera->importCameraConfig(path));
    // Tools come in name order, and so do parameters within each tool. A refused set is retried
    // once after that tool's other parameters, before the next tool begins.
    const Journal expected = {
        "Band.duty_cycle float 100",
        "Band.enable bool true",
        "Band.filter_mode string Band cut",
        "Band.high_frequency int 60",  // refused while low was 300
        "Band.low_frequency int 50",
        "Band.high_frequency int 60",
        "Faulty.throwing bool true",
        "Faulty.unreadable int 0",
        "Window.enable bool false",
        "Window.gain float 1",
        "Window.mode string RONI",
        "Window.width int 1280",  // refused while x was 600
        "Window.x int 0",
        "Window.width int 1280",
    };
    EXPECT_EQ(*journal, expected);
}

}  // namespace
}  // namespace quorvix
