// Recording a streaming camera's raw buffers to a RAW file: the header, the
// body against the buffers the pipeline processed, the refusals, write
// failures, and recordings one after the other.
#include <gtest/gtest.h>

#include "driver/camera/camera_test_util.h"
#include "support/evt3_stream_builder.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"
#include "support/raw_recording.h"
#include "support/test_event_camera.h"

#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/driver/file_reader/raw_file_reader.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvix::test {
namespace {

using namespace std::chrono_literals;

// A recording split into its header fields and its body.
struct Recording {
    bool header_ok = false;
    EvFileInfo info;
    std::string header;
    std::string body;
};

Recording readRecording(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream in(text);
    Recording r;
    r.header_ok = readEvFileHeader(in, r.info);
    const auto at = static_cast<size_t>(in.tellg());
    r.header = text.substr(0, at);
    r.body = text.substr(at);
    return r;
}

// Every raw buffer the pipeline thread took, in order.
class Processed {
public:
    // Registers anew, so that the count is taken after the recording's own callback
    // (callbacks run in registration order, and the camera registers at each start).
    void attach(TestEventCamera& camera) {
        auto* pipeline = camera.pipeline();
        if (pipeline == pipeline_) pipeline->unregisterRawBufferCallback(id_);
        pipeline_ = pipeline;
        id_ = pipeline->registerRawBufferCallback([this](const std::vector<uint8_t>& buffer) {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.append(buffer.begin(), buffer.end());
            ++count_;
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::string bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.clear();
    }

private:
    std::mutex mutex_;
    std::string bytes_;
    size_t count_ = 0;
    const DataPipeline* pipeline_ = nullptr;
    uint32_t id_ = 0;
};

class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(camera->init());
        processed.attach(*camera);
    }
    void TearDown() override { camera->close(); }
    std::string path(const std::string& name) { return scratch.file(name); }
    // The camera registers its recording's callback at each start: the count's comes after it.
    bool start() {
        const bool started = camera->start();
        processed.attach(*camera);
        return started;
    }

    // Pushes buffers of varied sizes from a realistic stream and waits until the pipeline took them.
    void stream(size_t buffers, uint64_t seed) {
        const auto bytes = makeEvt3Mix(Evt3Mix::kRealistic, buffers * 3000, seed, false).bytes();
        const size_t before = processed.count();
        size_t at = 0;
        for (size_t i = 0; i < buffers && at < bytes.size(); ++i) {
            const size_t n = std::min<size_t>(bytes.size() - at, 2 + 2 * ((i * 7919) % 4000));
            camera->source()->push(bytes.data() + at, n);
            at += n;
        }
        ASSERT_TRUE(eventually([&] { return processed.count() == before + buffers; }));
    }

    std::shared_ptr<TestEventCamera> camera = std::make_shared<TestEventCamera>();
    Processed processed;
    ScratchDir scratch;
};

// Started before streaming: the header carries the serial number and start 0,
// and the body is every processed buffer, byte for byte; stop leaves the
// recording going, and the next streaming period goes on in the same file.
TEST_F(RecordingTest, BodyIsEveryProcessedBuffer) {
    const std::string file = path("body.raw");
    ASSERT_TRUE(camera->startRecording(file));
    ASSERT_TRUE(start());
    stream(40, 1);
    ASSERT_TRUE(camera->stop());
    ASSERT_TRUE(camera->init());
    processed.attach(*camera);  // the new pipeline
    ASSERT_TRUE(start());
    stream(10, 2);
    ASSERT_TRUE(camera->stopRecording());

    const Recording r = readRecording(file);
    ASSERT_TRUE(r.header_ok);
    EXPECT_EQ(r.info.serial_number, "TEST0001");
    EXPECT_EQ(r.info.start_timestamp, 0u);
    EXPECT_EQ(r.info.width, 1280);
    EXPECT_EQ(r.info.height, 720);
    EXPECT_EQ(r.header.rfind("% end\n"), r.header.size() - 6);
    EXPECT_EQ(r.body.size(), processed.bytes().size());
    EXPECT_TRUE(r.body == processed.bytes());
}

// Started while streaming: the start time is the decoder's clock, and only what came after is recorded.
TEST_F(RecordingTest, StartedWhileStreaming) {
    ASSERT_TRUE(start());
    stream(5, 3);
    // The pipeline thread announces a buffer before it decodes it: once a row
    // word (which leaves the clock alone) is announced, the stream before it is decoded.
    const size_t before = processed.count();
    camera->source()->push(evt3Bytes({evt3Word(kEvt3RowAddress, 1)}));
    ASSERT_TRUE(eventually([&] { return processed.count() == before + 1; }));
    const uint64_t clock = camera->pipeline()->decoder_->getLastTimestamp();
    ASSERT_GT(clock, 0u);
    processed.clear();
    const std::string file = path("later.raw");
    ASSERT_TRUE(camera->startRecording(file));
    stream(5, 4);
    ASSERT_TRUE(camera->stopRecording());
    const Recording r = readRecording(file);
    ASSERT_TRUE(r.header_ok);
    EXPECT_EQ(r.info.start_timestamp, clock);
    // After the words that restate the clock, the row and the vector base.
    const std::string bytes = processed.bytes();
    ASSERT_GE(r.body.size(), bytes.size());
    EXPECT_LE(r.body.size(), bytes.size() + 16);
    EXPECT_TRUE(r.body.compare(r.body.size() - bytes.size(), bytes.size(), bytes) == 0);
}

// Started while a buffer is being decoded: the header's start is the clock the
// first recorded buffer goes on from, not the clock halfway through the one before.
TEST_F(RecordingTest, StartedInsideABufferTakesTheClockOfTheNext) {
    std::atomic<int> callback{0};  // 1: the first block's callback waits; 2: let go
    camera->registerEventBatchCallback([&](Event2D*, Event2D*) {
        int idle = 0;
        if (callback.compare_exchange_strong(idle, 1)) eventually([&] { return callback.load() == 2; }, 30s);
    });
    ASSERT_TRUE(start());
    // The first block goes out at 100 us; the buffer ends in the next time period.
    Evt3StreamBuilder first;
    first.time(100);
    for (uint16_t x = 0; x < 400; ++x) first.single(x, 1, 1);
    first.time(5000).single(1, 2, 1);
    const size_t before = processed.count();
    camera->source()->push(first.bytes());
    ASSERT_TRUE(eventually([&] { return callback.load() == 1; }));
    const std::string file = path("inside.raw");
    ASSERT_TRUE(camera->startRecording(file));
    callback = 2;
    const std::vector<uint8_t> next = evt3Bytes({evt3Word(kEvt3RowAddress, 3)});
    camera->source()->push(next);
    ASSERT_TRUE(eventually([&] { return processed.count() == before + 2; }));
    ASSERT_TRUE(camera->stopRecording());
    const Recording r = readRecording(file);
    ASSERT_TRUE(r.header_ok);
    EXPECT_EQ(r.info.start_timestamp, 5000u);
    // The clock and the row restated ahead of the buffer.
    const std::vector<uint8_t> head = evt3Bytes(
        {evt3Word(kEvt3TimeHigh, 5000 >> 12), evt3Word(kEvt3TimeLow, 5000 & 0xFFF), evt3Word(kEvt3RowAddress, 2)});
    EXPECT_EQ(r.body, std::string(head.begin(), head.end()) + std::string(next.begin(), next.end()));
}

// Started between two buffers of a stream: the recording holds every event the
// callbacks received from its first buffer on, read back by the file reader and
// by a decoder that knows nothing of the header, wherever the cut lands: before
// the stream names a row again, inside a vector group (the base moved on by the
// group before it) or inside an event-count group whose words look like events.
TEST_F(RecordingTest, StartedMidStreamHoldsEveryEventFromItsFirstBuffer) {
    Evt3StreamBuilder b;
    struct Cut {
        const char* where;
        size_t word;
    };
    std::vector<Cut> cuts;
    const auto at = [&b] { return b.bytes().size() / 2; };
    b.time(9000).single(1, 5, 1);
    cuts.push_back({"before a row word", at()});
    b.single(2, 5, 1).vector(64, 5, 1, 0x80000001u);
    cuts.push_back({"after a group's first word", at() - 2});
    cuts.push_back({"after a group's second word", at() - 1});
    b.time(9003).vector(96, 5, 1, 0x00F00F00u);
    cuts.push_back({"inside a group on a moved base", at() - 2});
    b.eventCount(0x014, 0x123456);
    cuts.push_back({"inside an event-count group", at() - 2});
    b.single(3, 5, 0).vector(128, 5, 0, 0xFFFFFFFFu).single(4, 6, 1).time(14000).single(5, 6, 0);
    const std::vector<uint8_t> stream = b.bytes();

    ScratchDir dir;
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.where);
        // A stream of its own for each cut, from a new decoder.
        auto received = std::make_shared<Collected>();
        ASSERT_TRUE(camera->init());
        camera->registerEventBatchCallback(
            [received](Event2D* first, Event2D* last) { received->events(first, last); });
        ASSERT_TRUE(start());
        const std::vector<uint8_t> head(stream.begin(), stream.begin() + 2 * static_cast<ptrdiff_t>(cut.word));
        const std::vector<uint8_t> rest(stream.begin() + 2 * static_cast<ptrdiff_t>(cut.word), stream.end());
        camera->source()->push(head);
        // The head's events came, so its buffer went past the recording's queueing before them.
        ASSERT_TRUE(eventually([&] { return received->eventCount() > 0; }));
        const size_t from = received->eventCount();
        const std::string file = dir.file(std::to_string(cut.word) + ".raw");
        ASSERT_TRUE(camera->startRecording(file));
        camera->source()->push(rest);
        ASSERT_TRUE(eventually([&] { return received->eventCount() == b.expectedEvents().size(); }));
        ASSERT_TRUE(camera->stopRecording());
        ASSERT_TRUE(camera->stop());
        const std::vector<Event2D> all = received->events();
        const std::vector<Event2D> expected(all.begin() + static_cast<ptrdiff_t>(from), all.end());
        ASSERT_FALSE(expected.empty());

        RawFileReader reader(file);
        ASSERT_TRUE(reader.open());
        EXPECT_TRUE(sameEvents(*reader.readEvents(expected.size() + 1), expected));
        const Recording r = readRecording(file);
        EXPECT_TRUE(sameEvents(decodeSequentially(std::vector<uint8_t>(r.body.begin(), r.body.end()), 0).events,
                               expected));
        // Only words ahead of the buffer: the buffer itself is as it arrived.
        EXPECT_LE(r.body.size(), rest.size() + 16);
        EXPECT_EQ(r.body.compare(r.body.size() - rest.size(), rest.size(),
                                 reinterpret_cast<const char*>(rest.data()), rest.size()),
                  0);
    }
}

TEST_F(RecordingTest, SecondStartKeepsTheFirstRecording) {
    const std::string first = path("first.raw");
    const std::string second = path("second.raw");
    ASSERT_TRUE(camera->startRecording(first));
    LogCapture log;
    EXPECT_TRUE(camera->startRecording(second));
    EXPECT_TRUE(contains(log.stop(), "Recording already started."));
    EXPECT_FALSE(std::ifstream(second).good());
    ASSERT_TRUE(start());
    stream(5, 5);
    ASSERT_TRUE(camera->stopRecording());
    EXPECT_TRUE(readRecording(first).body == processed.bytes());
    EXPECT_TRUE(camera->stopRecording());  // nothing to stop
}

// Files that cannot be opened or take no header: false with the path in the error.
TEST_F(RecordingTest, RefusedFiles) {
    struct Case {
        std::string path;
        std::string error;
    };
    const std::string missing = path("no_such_folder") + "/x.raw";
    // A name cut short at its NUL byte would overwrite another file.
    const std::string victim = path("victim.txt");
    std::ofstream(victim) << "keep me";
    for (const Case& c : {Case{missing, "Failed to open output file: " + missing},
                          Case{"/dev/full", "Failed to write file header: /dev/full"},
                          Case{victim + std::string(1, '\0') + ".raw",
                               "startRecording: refused a path with an embedded NUL byte"}}) {
        LogCapture log;
        EXPECT_FALSE(camera->startRecording(c.path)) << c.path;
        EXPECT_TRUE(contains(log.stop(), c.error)) << c.path;
        // Nothing is left half started: a good file records after it.
        const std::string good = path("after_refusal.raw");
        ASSERT_TRUE(camera->startRecording(good));
        EXPECT_TRUE(camera->stopRecording());
    }
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "keep me");
}

// A write that fails mid-recording (the file size limit here, a full disk
// elsewhere) is logged once, ends the writing and makes stopRecording answer false.
TEST_F(RecordingTest, WriteFailureIsReported) {
    const std::string file = path("limited.raw");
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    LogCapture log;
    const bool started = camera->startRecording(file);
    if (started) {
        start();
        stream(200, 6);  // about 800 KiB, far past the limit
    }
    const bool stopped = camera->stopRecording();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    const std::string text = log.stop();

    ASSERT_TRUE(started);
    EXPECT_FALSE(stopped);
    const std::string line = "Failed to write recording data: " + file;
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line)) << "logged more than once";
    // What was written is a true prefix of the stream.
    const Recording r = readRecording(file);
    ASSERT_TRUE(r.header_ok);
    EXPECT_LE(r.header.size() + r.body.size(), 64u * 1024);
    EXPECT_EQ(processed.bytes().compare(0, r.body.size(), r.body), 0);
}

TEST_F(RecordingTest, CloseWhileRecordingLeavesACompleteFile) {
    const std::string file = path("closed.raw");
    ASSERT_TRUE(camera->startRecording(file));
    ASSERT_TRUE(start());
    stream(30, 7);
    const std::string expected = processed.bytes();
    ASSERT_TRUE(camera->close());
    EXPECT_TRUE(readRecording(file).body == expected);
}

// A buffer the pipeline thread queues as a recording ends belongs to no recording.
TEST_F(RecordingTest, LateBufferReachesNoRecording) {
    const std::string file = path("late.raw");
    ASSERT_TRUE(camera->startRecording(file));
    ASSERT_TRUE(camera->stopRecording());
    camera->queueForRecording(std::vector<uint8_t>(64, 0x60));
    ASSERT_TRUE(camera->startRecording(file));
    ASSERT_TRUE(camera->stopRecording());
    const Recording r = readRecording(file);
    ASSERT_TRUE(r.header_ok);
    EXPECT_TRUE(r.body.empty());
}

// Recordings one after the other, while buffers stream without a pause: each
// file holds a run of consecutive buffers, whole, and no buffer of one
// recording (or from between two) lands in the next. Each recording into the
// same path replaces the one before.
TEST_F(RecordingTest, ConsecutiveRecordingsNeverShareABuffer) {
    constexpr size_t kBufferBytes = 512;
    // Time-low words carrying a 24-bit sequence number: the decoder takes them quietly.
    const auto make = [&](uint32_t seq) {
        std::vector<uint16_t> words;
        for (size_t i = 0; i < kBufferBytes / 4; ++i) {
            words.push_back(evt3Word(kEvt3TimeLow, seq & 0xFFF));
            words.push_back(evt3Word(kEvt3TimeLow, (seq >> 12) & 0xFFF));
        }
        return evt3Bytes(words);
    };
    const auto seqOf = [](const std::string& body, size_t at) {
        const auto word = [&](size_t i) {
            return static_cast<uint32_t>(static_cast<uint8_t>(body[i]) | (static_cast<uint8_t>(body[i + 1]) << 8)) &
                   0xFFF;
        };
        return word(at) | (word(at + 2) << 12);
    };
    ASSERT_TRUE(start());
    std::atomic<bool> feeding{true};
    JoinedThread feeder(
        [&] {
            for (uint32_t seq = 0; feeding.load(); ++seq) {
                camera->source()->push(make(seq));
                if (seq % 8 == 0) std::this_thread::sleep_for(100us);
            }
        },
        [&] { feeding = false; });
    const std::string file = path("again.raw");
    int64_t previous_last = -1;
    size_t recorded = 0;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(camera->startRecording(file));
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(camera->stopRecording());
        const Recording r = readRecording(file);
        ASSERT_TRUE(r.header_ok);
        ASSERT_EQ(r.body.size() % kBufferBytes, 0u);
        for (size_t at = 0; at < r.body.size(); at += kBufferBytes) {
            const uint32_t seq = seqOf(r.body, at);
            const auto expected = make(seq);
            ASSERT_EQ(r.body.compare(at, kBufferBytes, reinterpret_cast<const char*>(expected.data()), kBufferBytes), 0)
                << "round " << round << ": buffer not whole at byte " << at;
            const int64_t wanted = at == 0 ? previous_last + 1 : seqOf(r.body, at - kBufferBytes) + 1;
            if (at == 0) {
                ASSERT_GE(static_cast<int64_t>(seq), wanted) << "round " << round << ": an earlier buffer";
            } else {
                ASSERT_EQ(static_cast<int64_t>(seq), wanted) << "round " << round << ": a gap or a repeat";
            }
        }
        if (!r.body.empty()) previous_last = seqOf(r.body, r.body.size() - kBufferBytes);
        recorded += r.body.size() / kBufferBytes;
    }
    feeding = false;
    feeder.join();
    EXPECT_GT(recorded, 20u);
}

}  // namespace
}  // namespace quorvix::test
