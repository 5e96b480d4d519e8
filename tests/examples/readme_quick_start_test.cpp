// The README's C++ quick start, built from README.md as it stands, run as a
// user runs it on the simulated camera: a reader who copies it gets a program
// that streams.
#include "examples/example_process.h"
#include "support/raw_recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace quorvix {
namespace {

TEST(ReadmeQuickStart, TheCppBlockListsOpensAndStreams) {
    const test::ScratchDir folder;
    const std::string report = folder.file("sim_report.txt");
    const test::ExampleOutput r =
        test::runExample("QUORVIX_SIM_REPORT=" + report + " QUORVIX_SIM_SCENE=serial=QVXSIM0001,rate=1e5 " +
                             QUORVIX_README_QUICK_START,
                         true);
    ASSERT_EQ(r.status, 0) << r.out;
    std::smatch printed;
    ASSERT_TRUE(std::regex_match(r.out, printed, std::regex("QVXSIM0001: ([0-9]+) events\n"))) << r.out;
    const unsigned long long received = std::stoull(printed[1]);

    std::ifstream in(report);
    unsigned long long sent = 0;
    for (std::string item; in >> item;) {
        if (item.rfind("stream_events_sent=", 0) == 0) sent = std::stoull(item.substr(item.find('=') + 1));
    }
    EXPECT_GT(received, 0u);
    EXPECT_LE(received, sent) << "more events than the camera sent";
}

}  // namespace
}  // namespace quorvix
