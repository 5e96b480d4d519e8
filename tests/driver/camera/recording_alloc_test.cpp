// A recording whose disk keeps up costs no allocation: the copies of the raw
// buffers come back to the queueing for the next ones, and the queue reuses its
// places. Every operator new of this process is counted while buffers are
// queued and written.
#include "support/allocation_counter.h"
#include "support/evt3_stream_builder.h"
#include "support/raw_recording.h"
#include "support/test_event_camera.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quorvix::test {
namespace {

TEST(RecordingAllocTest, SteadyRecordingAllocatesNothing) {
    constexpr size_t kBufferBytes = 4096;
    constexpr size_t kBuffers = 3000;
    const std::vector<uint8_t> bytes = makeEvt3Mix(Evt3Mix::kRealistic, kBuffers * kBufferBytes / 2, 3, false).bytes();
    ASSERT_GE(bytes.size(), kBuffers * kBufferBytes);
    ScratchDir dir;
    const std::string file = dir.file("steady.raw");
    auto camera = std::make_shared<TestEventCamera>();
    ASSERT_TRUE(camera->init());
    ASSERT_TRUE(camera->startRecording(file));
    std::vector<uint8_t> buffer(kBufferBytes);
    size_t at = 0;
    // One buffer, and the wait until its copy came back written: the writing
    // thread's own pace cannot change what the queueing needs. A copy that
    // never comes back fails the test; the clock only bounds that wait.
    const auto recordOne = [&] {
        const auto from = bytes.begin() + static_cast<ptrdiff_t>(at);
        buffer.assign(from, from + static_cast<ptrdiff_t>(kBufferBytes));
        at += kBufferBytes;
        camera->queueForRecording(buffer);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (camera->recordSpares() == 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
        return true;
    };
    ASSERT_TRUE(recordOne());  // warm-up: the first copy, and the recording's head
    startCountingAllocations();
    size_t recorded = 1;
    while (recorded < kBuffers && recordOne()) ++recorded;
    const uint64_t allocations = stopCountingAllocations();
    ASSERT_EQ(recorded, kBuffers) << "a copy never came back from the writing thread";
    ASSERT_TRUE(camera->stopRecording());
    EXPECT_EQ(allocations, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_GE(static_cast<size_t>(st.st_size), at);
    camera->close();
}

}  // namespace
}  // namespace quorvix::test
