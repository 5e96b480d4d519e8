// Steady-state decoding allocates nothing: every operator new of this process
// is counted while a stream with groups straddling the buffers is decoded.
#include "support/allocation_counter.h"
#include "support/evt3_stream_builder.h"

#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <gtest/gtest.h>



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
    startCountingAllocations();
    for (size_t at = chunk; at + chunk <= bytes.size(); at += chunk) {
        decoder.decode(const_cast<uint8_t*>(bytes.data() + at), const_cast<uint8_t*>(bytes.data() + at + chunk));
    }
    EXPECT_EQ(stopCountingAllocations(), 0u);
    EXPECT_GT(sum, 0u);
}

}  // namespace
}  // namespace quorvix::test
