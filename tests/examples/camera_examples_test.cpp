// The camera examples run as a user runs them, each in its own process, on
// the simulated camera that QUORVIX_SIM_SCENE puts on the bus: a bar turning
// half a turn a second at exactly one event every 10 us, with a trigger edge
// every 50 ms. What each example received is checked exactly against what the
// simulator sent over the span of sensor time it printed, less what the
// sensor's FIFO reported lost there: a host too slow at times shows as counted
// losses, never as a count that passes by luck.
#include "examples/example_process.h"
#include "sim/sim_scene.h"
#include "support/raw_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvix {
namespace {

constexpr const char* kSerial = "QVXSIM0001";
constexpr double kRate = 1e5;  // events per second of the scene
constexpr uint64_t kEdgeUs = 50000;  // a rising edge every 100 ms, a falling one half way
constexpr const char* kScene = "QUORVIX_SIM_SCENE=serial=QVXSIM0001,rate=1e5,turns=0.5,triggers=100000 ";

using test::ExampleOutput;
using test::runExample;

ExampleOutput runOnScene(const std::string& example, const std::string& arguments, bool only_stdout = false) {
    return runExample(std::string(kScene) + example + " " + arguments, only_stdout);
}

// The numbers of the first match of pattern in text.
std::vector<double> numbers(const std::string& text, const std::string& pattern) {
    std::smatch m;
    std::vector<double> values;
    if (std::regex_search(text, m, std::regex(pattern))) {
        for (size_t i = 1; i < m.size(); ++i) values.push_back(std::stod(m[i]));
    }
    return values;
}

// In a folder of the process's own, gone when it exits: trees of several
// builds may run this test at once.
std::string path(const std::string& name) {
    static const test::ScratchDir folder;
    return folder.file(name);
}

// Seconds as an example prints them (to the microsecond), in microseconds.
uint64_t us(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1e6)); }

// What the simulated camera sent the example and lost to it (QUORVIX_SIM_REPORT).
struct SimReport {
    std::map<std::string, double> values;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;  // sensor time the stream lost, first and last us
    double operator[](const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? -1 : it->second;
    }
    // The scene's events in [first, last] that the sensor did not lose: what a
    // host that lost nothing itself received over that span.
    uint64_t eventsIn(uint64_t first, uint64_t last) const {
        uint64_t n = sim::sceneEventsIn(kRate, first, last);
        for (const auto& gap : gaps) n -= sim::sceneEventsIn(kRate, std::max(first, gap.first), std::min(last, gap.second));
        return n;
    }
    // The same for the trigger edges.
    uint64_t edgesIn(uint64_t first, uint64_t last) const {
        auto edges = [](uint64_t a, uint64_t b) { return a > b ? 0 : b / kEdgeUs + 1 - (a == 0 ? 0 : (a - 1) / kEdgeUs + 1); };
        uint64_t n = edges(first, last);
        for (const auto& gap : gaps) n -= edges(std::max(first, gap.first), std::min(last, gap.second));
        return n;
    }
    bool lostAny(uint64_t first, uint64_t last) const { return sim::sceneEventsIn(kRate, first, last) != eventsIn(first, last); }
};

ExampleOutput runReported(const std::string& example, const std::string& arguments, SimReport& report) {
    const std::string file = path("sim_report.txt");
    std::remove(file.c_str());
    const ExampleOutput r = runExample("QUORVIX_SIM_REPORT=" + file + " " + kScene + example + " " + arguments);
    std::ifstream in(file);
    for (std::string item; in >> item;) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key != "gaps_us") {
            report.values[key] = std::stod(value);
            continue;
        }
        std::istringstream spans(value == "none" ? "" : value);
        for (std::string span; std::getline(spans, span, ',');) {
            const size_t dash = span.find('-');
            report.gaps.emplace_back(std::stoull(span.substr(0, dash)), std::stoull(span.substr(dash + 1)));
        }
    }
    return r;
}

TEST(CameraExamples, ListCamerasShowsTheSimulatedOneOrNone) {
    const ExampleOutput r = runOnScene(QUORVIX_LIST_CAMERAS, "", true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "QVXSIM0001\tZarvo Vision S1 by Quorvix, USB 04b4:0101\n");
    const ExampleOutput none = runExample(QUORVIX_LIST_CAMERAS, true);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "no camera found\n");
}

TEST(CameraExamples, StreamCallbacksCountsEventsAndTriggers) {
    SimReport sent;
    const ExampleOutput r = runReported(QUORVIX_STREAM_CALLBACKS, std::string(kSerial) + " 2", sent);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_GT(sent["stream_events_sent"], 0) << "no simulator report";
    // The live lines, one a second: 2 bytes or more per event over the lines
    // together, as a host decodes in a later second what it received in an
    // earlier one, never before it.
    const std::regex live(R"(\r\s*([0-9.]+) Mev/s\s+([0-9.]+) MB/s)");
    double most = 0, all_mev = 0, all_mb = 0;
    int lines = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), live); it != std::sregex_iterator(); ++it, ++lines) {
        const double mev = std::stod((*it)[1]), mb = std::stod((*it)[2]);
        all_mev += mev;
        all_mb += mb;
        most = std::max(most, mev);
    }
    EXPECT_GE(all_mb, 2 * all_mev - 0.01 * lines) << r.out;  // within the printed rounding
    EXPECT_GT(lines, 0) << r.out;
    EXPECT_GT(most, 0.0) << r.out;
    const std::vector<double> totals = numbers(
        r.out, R"(\n([0-9]+) events and ([0-9]+) trigger edges in 2 s, from ([0-9.]+) s to ([0-9.]+) s of sensor time)");
    ASSERT_EQ(totals.size(), 4u) << r.out;
    const uint64_t first = us(totals[2]), last = us(totals[3]);
    ASSERT_GT(totals[0], 0) << r.out;
    EXPECT_LE(last, sent["last_us"]) << r.out;
    // Every event the camera sent from the first received to the last, once.
    EXPECT_EQ(totals[0], sent.eventsIn(first, last)) << r.out;
    // The edges too; one may sit within the 10 us between events beyond either end.
    EXPECT_GE(totals[1], sent.edgesIn(first, last)) << r.out;
    EXPECT_LE(totals[1], sent.edgesIn(first >= 9 ? first - 9 : 0, last + 9)) << r.out;

    const ExampleOutput unknown = runOnScene(QUORVIX_STREAM_CALLBACKS, "NOSUCHCAMERA 1");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.out.find("cannot open camera NOSUCHCAMERA"), std::string::npos) << unknown.out;
    EXPECT_EQ(runExample(QUORVIX_STREAM_CALLBACKS).status, 2);
}

TEST(CameraExamples, StreamBatchesCutsTenMillisecondsOfSensorTime) {
    SimReport sent;
    // A second of sensor time: the stream spans several transfers.
    const ExampleOutput r = runReported(QUORVIX_STREAM_BATCHES, std::string(kSerial) + " 100", sent);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_GT(sent["stream_events_sent"], 0) << "no simulator report";
    const std::vector<double> all =
        numbers(r.out, R"(\n100 batches: ([0-9]+) events from ([0-9.]+) s to ([0-9.]+) s)");
    ASSERT_EQ(all.size(), 3u) << r.out;
    ASSERT_GT(all[0], 0) << r.out;
    // Every event the camera sent from the first batch's first to the last one's last, once.
    EXPECT_EQ(all[0], sent.eventsIn(us(all[1]), us(all[2]))) << r.out;
    std::istringstream lines(r.out);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::vector<double> b = numbers(line, R"(batch [0-9]+: ([0-9]+) events from ([0-9.]+) s to ([0-9.]+) s)");
        if (b.empty()) continue;
        ++seen;
        const uint64_t first = us(b[1]), last = us(b[2]);
        EXPECT_EQ(b[0], sent.eventsIn(first, last)) << line;
        EXPECT_LT(last - first, 10000u) << line;
        // One event every 10 us from the window's start to its end, unless the sensor lost some there.
        if (!sent.lostAny(first >= 10 ? first - 10 : 0, last + 10)) {
            EXPECT_GT(last - first, 9980u) << line;
        }
    }
    // Every tenth batch, unless the sensor lost a whole window.
    if (sent.gaps.empty()) {
        EXPECT_EQ(seen, 10) << r.out;
    }
    EXPECT_LE(seen, 10) << r.out;
    EXPECT_GT(seen, 0) << r.out;
}

// Pulled out, or its stream broken off while it stays plugged in, as the
// example waits for batches: it ends at once, with one line.
TEST(CameraExamples, StreamBatchesEndsWhenNoBatchCanCome) {
    struct Case {
        const char* fault;
        const char* line;
    };
    for (const Case& c : {Case{",unplug=3", "camera unplugged after"}, Case{",stall=3", "stream ended after"}}) {
        SCOPED_TRACE(c.fault);
        const ExampleOutput r = runExample(std::string(kScene).insert(std::string(kScene).size() - 1, c.fault) +
                                           QUORVIX_STREAM_BATCHES + " " + kSerial + " 1000000");
        EXPECT_EQ(r.status, 1) << r.out;
        const std::vector<double> n = numbers(r.out, std::string(c.line) + " ([0-9]+) batches");
        ASSERT_EQ(n.size(), 1u) << r.out;
        EXPECT_GT(n[0], 0.0);
        EXPECT_EQ(r.out.find(c.line, r.out.find(c.line) + 1), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("camera unplugged") != std::string::npos, c.line[0] == 'c') << r.out;
    }
}

// A PNG of stored deflate blocks back to its palette indexes.
std::vector<uint8_t> pngPixels(const std::string& file, uint32_t& width, uint32_t& height) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
    };
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {};
    std::string zlib;
    for (size_t at = 8; at + 8 <= bytes.size();) {
        const uint32_t length = be32(at);
        const std::string type = bytes.substr(at + 4, 4);
        if (type == "IHDR") {
            width = be32(at + 8);
            height = be32(at + 12);
        }
        if (type == "IDAT") zlib += bytes.substr(at + 8, length);
        at += 12 + length;
    }
    std::vector<uint8_t> raw;
    for (size_t at = 2; at + 5 <= zlib.size();) {
        const bool last = zlib[at] & 1;
        const size_t n = uint8_t(zlib[at + 1]) | size_t(uint8_t(zlib[at + 2])) << 8;
        raw.insert(raw.end(), zlib.begin() + at + 5, zlib.begin() + at + 5 + n);
        at += 5 + n;
        if (last) break;
    }
    std::vector<uint8_t> pixels;
    for (size_t row = 0; row < height && (row + 1) * (width + 1) <= raw.size(); ++row) {
        pixels.insert(pixels.end(), raw.begin() + row * (width + 1) + 1, raw.begin() + (row + 1) * (width + 1));
    }
    return pixels;
}

TEST(CameraExamples, RecordThenReadTheRecordingBack) {
    const std::string raw = path("recording.raw");
    const std::string png = path("events.png");
    SimReport sent;
    const ExampleOutput recorded = runReported(QUORVIX_RECORD, std::string(kSerial) + " " + raw + " 2", sent);
    ASSERT_EQ(recorded.status, 0) << recorded.out;
    EXPECT_NE(recorded.out.find("recorded 2 s to " + raw), std::string::npos) << recorded.out;
    ASSERT_GT(sent["stream_events_sent"], 0) << "no simulator report";
    // No camera needed to read it back.
    const ExampleOutput read = runExample(std::string(QUORVIX_READ_RECORDING) + " " + raw + " " + png);
    ASSERT_EQ(read.status, 0) << read.out;
    EXPECT_NE(read.out.find("camera QVXSIM0001, 1280 x 720"), std::string::npos) << read.out;
    const std::vector<double> range = numbers(read.out, R"(events from ([0-9.]+) s to ([0-9.]+) s, ([0-9]+) events)");
    ASSERT_EQ(range.size(), 3u) << read.out;
    const uint64_t start = us(range[0]), end = us(range[1]);
    ASSERT_GT(end, start);
    ASSERT_GT(range[2], 0);
    EXPECT_LE(end, sent["last_us"]);
    // Every event the camera sent from where the recording began to its last one.
    EXPECT_EQ(range[2], sent.eventsIn(start, end)) << read.out;
    const std::vector<double> window = numbers(read.out, R"(10 ms from ([0-9.]+) s: ([0-9]+) events)");
    ASSERT_EQ(window.size(), 2u) << read.out;
    EXPECT_EQ(window[1], sent.eventsIn(us(window[0]), us(window[0]) + 9999)) << read.out;
    EXPECT_NE(read.out.find("3 events from event " + std::to_string(static_cast<uint64_t>(range[2]) / 2) + " on"),
              std::string::npos)
        << read.out;

    // The picture shows the bar where it stood in those 10 ms.
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> pixels = pngPixels(png, width, height);
    ASSERT_EQ(width, 1280u);
    ASSERT_EQ(height, 720u);
    ASSERT_EQ(pixels.size(), size_t(width) * height);
    const double angle = 2 * M_PI * 0.5 * (window[0] + 0.005);
    size_t lit = 0, off_bar = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            if (pixels[size_t(y) * width + x] == 0) continue;
            ++lit;
            const double dx = x - 640.0, dy = y - 360.0;
            const double along = dx * std::cos(angle) + dy * std::sin(angle);
            const double across = -dx * std::sin(angle) + dy * std::cos(angle);
            // Half the bar's width, the edge's jitter, and how far a tip turns in 5 ms.
            if (std::abs(along) > 301 || std::abs(across) > 12 + 2 + 300 * M_PI * 0.005) ++off_bar;
        }
    }
    // Events fall on few of the same pixels: most of the window's events light one of their own.
    EXPECT_GT(lit, static_cast<size_t>(window[1] / 2));
    EXPECT_EQ(off_bar, 0u);

    const ExampleOutput missing = runExample(std::string(QUORVIX_READ_RECORDING) + " " + path("missing.raw"));
    EXPECT_EQ(missing.status, 1);
    // A recording cut inside its header says which file and which line.
    const std::string cut = path("cut.raw");
    {
        std::ofstream out(cut, std::ios::binary | std::ios::trunc);
        out << "% evt 3.0\n% geometry 1280x";
    }
    const ExampleOutput refused = runExample(std::string(QUORVIX_READ_RECORDING) + " " + cut);
    EXPECT_EQ(refused.status, 1);
    const std::string error = "Failed to read file header from: " + cut + " (line \"% geometry 1280x\": not a number)";
    EXPECT_NE(refused.out.find(error), std::string::npos) << refused.out;
}

TEST(CameraExamples, ToolsAndConfigSavesWhatItChanged) {
    const std::string json = path("config.json");
    const ExampleOutput r = runOnScene(QUORVIX_TOOLS_AND_CONFIG, std::string(kSerial) + " " + json);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* tool : {"Biases: bias_fo bias_hpf bias_diff_on bias_diff bias_diff_off bias_refr",
                             "TriggerIn: enable", "Sync: mode"}) {
        EXPECT_NE(r.out.find(tool), std::string::npos) << tool << " in\n" << r.out;
    }
    const std::vector<double> bias = numbers(r.out, R"(bias_diff_on: (-?[0-9]+) -> (-?[0-9]+))");
    ASSERT_EQ(bias.size(), 2u) << r.out;
    EXPECT_EQ(bias[1], bias[0] + 10);
    std::ifstream in(json);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"bias_diff_on\": " + std::to_string(static_cast<int>(bias[1]))), std::string::npos)
        << text;
}

}  // namespace
}  // namespace quorvix
