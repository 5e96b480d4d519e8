// File names cut short by a NUL byte: every entry point that takes a file name
// refuses one with an error line, before it opens anything; the file that the
// shorter name names is neither written nor read.
#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/file_reader/ev_file_reader.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include "driver/camera/config_test_camera.h"
#include "support/evt3_stream_builder.h"
#include "support/log_capture.h"
#include "support/raw_recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quorvix::test {
namespace {

using namespace std::string_literals;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(PathCheckTest, EveryEntryPointRefusesANameWithAnEmbeddedNul) {
    ScratchDir dir;
    const std::string recording = dir.file("rec.raw");
    const std::vector<uint8_t> data = makeRecordingData(1000, 2000, 3, false);
    writeRawRecording(recording, data, 1000);
    const std::string victim = dir.file("victim.txt");
    writeText(victim, "keep me");
    writeText(dir.file("config.json"), "{}");
    RawFileReader reader(recording);
    ASSERT_TRUE(reader.open());
    uint64_t end = 0;
    ASSERT_TRUE(reader.getEndTime(end));
    ConfigTestCamera camera;

    struct Case {
        const char* name;
        std::function<bool()> refused;
    };
    // Each name is one the entry point takes whole; up to its NUL it names an existing file.
    const std::vector<Case> cases = {
        {"createFileReader", [&] { return EvFileReader::createFileReader(recording + "\0.raw"s) == nullptr; }},
        {"open", [&] { return !RawFileReader(recording + "\0.x"s).open(); }},
        {"exportEventsToRaw", [&] { return !reader.exportEventsToRaw(1000, end, victim + "\0.raw"s); }},
        {"exportCameraConfig", [&] { return !camera.exportCameraConfig(victim + "\0.json"s); }},
        {"importCameraConfig", [&] { return !camera.importCameraConfig(dir.file("config.json") + "\0.x"s); }},
        {"setLogFile", [&] { return !Logger::Instance().setLogFile(victim + "\0.log"s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_TRUE(c.refused());
        const std::string text = log.stop();
        EXPECT_TRUE(contains(text, std::string(c.name) + ": refused a path with an embedded NUL byte")) << text;
        EXPECT_EQ(readFile(victim), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    }
}

}  // namespace
}  // namespace quorvix::test
