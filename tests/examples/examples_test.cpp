/*
 * Runs the built example tools as child processes through runExample and checks their exit status
 * and printed text. The first test writes a generated EVT3 stream to a scratch file and runs the
 * decoder on it. It then looks for a summary line whose counts come from the builder's own
 * expected events and trigger edges. The second test checks how both tools handle arguments.
 */
#include "examples/example_process.h"
#include "support/evt3_stream_builder.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace quorvix {
namespace {

using test::ExampleOutput;
using test::runExample;

TEST(Examples, DecodeEvt3CountsWhatTheStreamCarries) {
    // Larger than the example's 1 MiB read, so a group straddles two reads.
    test::Evt3StreamBuilder stream = test::makeEvt3Mix(test::Evt3Mix::kRealistic, 700000, 7);
    const std::vector<uint8_t> bytes = stream.bytes();
    const test::ScratchFolder folder("examples");
    const std::string path = folder.file("decode_evt3_input.bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));

    // The builder also holds the expected events, so the counts in the summary need no hard-coded
    // numbers.
    const ExampleOutput r = runExample(std::string(QUORVIX_DECODE_EVT3) + " " + path);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string summary = std::to_string(stream.expectedEvents().size()) + " events, " +
                                std::to_string(stream.expectedTriggers().size()) + " trigger edges";
    EXPECT_NE(r.out.find(summary), std::string::npos) << "expected '" << summary << "' in:\n" << r.out;
}

TEST(Examples, ToolsRefuseBadArguments) {
    // A missing argument, or a device id without the colon and second part, gives status 2. A file
    // that cannot be opened, or a well-formed id with no camera on the bus, gives status 1.
    EXPECT_EQ(runExample(QUORVIX_DECODE_EVT3).status, 2);
    EXPECT_EQ(runExample(std::string(QUORVIX_DECODE_EVT3) + " /nonexistent/file").status, 1);
    EXPECT_EQ(runExample(QUORVIX_FIND_USB_CAMERAS).status, 2);
    EXPECT_EQ(runExample(std::string(QUORVIX_FIND_USB_CAMERAS) + " 04b4").status, 2);
    // The simulated bus of a fresh process is empty.
    const ExampleOutput none = runExample(std::string(QUORVIX_FIND_USB_CAMERAS) + " 04b4:00f4");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("no camera found"), std::string::npos) << none.out;
}

}  // namespace
}  // namespace quorvix
