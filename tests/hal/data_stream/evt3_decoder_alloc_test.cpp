// Steady-state decoding allocates nothing: every operator new of this process
// is counted while a stream with groups straddling the buffers is decoded.
#include "support/evt3_stream_builder.h"

#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacement pair below is malloc and free on both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quorvix::test {
namespace {

TEST(Evt3DecoderAllocTest, SteadyStateDecodingAllocatesNothing) {
    const std::vector<uint8_t> bytes = makeEvt3Mix(Evt3Mix::kRealistic, 400000, 2, false).bytes();
    EVT3Decoder decoder(1280, 720);
    DecodeCounters counters;
    decoder.counters_ = &counters;
    uint64_t sum = 0;
    decoder.event_callback_ = [&sum](Event2D* first, Event2D* last) { sum += static_cast<uint64_t>(last - first); };
    decoder.trigger_callback_ = [&sum](const EventTriggerIn& t) { sum += t.timestamp & 1; };
    // Odd-sized chunks so that groups straddle the inputs.
    const size_t chunk = 2 * 4099;
    std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + chunk);
    decoder.decode(copy);  // warm-up
    g_counting = true;
    for (size_t at = chunk; at + chunk <= bytes.size(); at += chunk) {
        decoder.decode(const_cast<uint8_t*>(bytes.data() + at), const_cast<uint8_t*>(bytes.data() + at + chunk));
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u);
    EXPECT_GT(sum, 0u);
}

}  // namespace
}  // namespace quorvix::test
