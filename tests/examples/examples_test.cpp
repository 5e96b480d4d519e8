#include "support/evt3_stream_builder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace quorvix {
namespace {

struct Output {
    int status;
    std::string out;
};

Output run(const std::string& command) {
    Output result{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, n);
    const int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

TEST(Examples, DecodeEvt3CountsWhatTheStreamCarries) {
    // Larger than the example's 1 MiB read, so a group straddles two reads.
    test::Evt3StreamBuilder stream = test::makeEvt3Mix(test::Evt3Mix::kRealistic, 700000, 7);
    const std::vector<uint8_t> bytes = stream.bytes();
    const std::string path = ::testing::TempDir() + "decode_evt3_input.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));

    const Output r = run(std::string(QUORVIX_DECODE_EVT3) + " " + path);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string summary = std::to_string(stream.expectedEvents().size()) + " events, " +
                                std::to_string(stream.expectedTriggers().size()) + " trigger edges";
    EXPECT_NE(r.out.find(summary), std::string::npos) << "expected '" << summary << "' in:\n" << r.out;
    std::remove(path.c_str());
}

TEST(Examples, ToolsRefuseBadArguments) {
    EXPECT_EQ(run(QUORVIX_DECODE_EVT3).status, 2);
    EXPECT_EQ(run(std::string(QUORVIX_DECODE_EVT3) + " /nonexistent/file").status, 1);
    EXPECT_EQ(run(QUORVIX_FIND_USB_CAMERAS).status, 2);
    EXPECT_EQ(run(std::string(QUORVIX_FIND_USB_CAMERAS) + " 04b4").status, 2);
    // The simulated bus of a fresh process is empty.
    const Output none = run(std::string(QUORVIX_FIND_USB_CAMERAS) + " 04b4:00f4");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("no camera found"), std::string::npos) << none.out;
}

}  // namespace
}  // namespace quorvix
