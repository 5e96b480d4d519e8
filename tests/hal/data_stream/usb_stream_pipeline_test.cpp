// The camera's whole data path: simulated camera -> UsbDataTransfer ->
// DataPipeline -> EVT 3.0 decoder -> callbacks, against the stream's ground truth.
#include <quorvix/hal/data_stream/evt3_decoder.h>
#include <quorvix/hal/data_stream/usb_data_transfer.h>
#include <quorvix/hal/pipeline/data_pipeline.h>

#include "hal/data_stream/usb_stream_fixture.h"
#include "support/evt3_stream_builder.h"

#include <mutex>

namespace quorvix {
namespace {

using namespace std::chrono_literals;

// Written by pipeline callbacks on the pipeline's thread and read by run's polling loop, so every
// access goes through the mutex.
struct Received {
    std::mutex mutex;
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
    size_t raw_bytes = 0;
};

// Compares timestamp, x, y and polarity one event at a time. On the first unequal event it reports
// that index and returns false. When the shared prefix agrees, it reports the shorter length and
// succeeds only if the lengths match: five events against three matching ones report 3 and return
// false.
bool sameEvents(const std::vector<Event2D>& a, const std::vector<Event2D>& b, size_t* first_difference) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i].timestamp != b[i].timestamp || a[i].x != b[i].x || a[i].y != b[i].y ||
            a[i].polarity != b[i].polarity) {
            *first_difference = i;
            return false;
        }
    }
    *first_difference = n;
    return a.size() == b.size();
}

// Checks length first, then timestamp, polarity and id of each trigger in order; unlike
// sameEvents, it reports no index.
bool sameTriggers(const std::vector<EventTriggerIn>& a, const std::vector<EventTriggerIn>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].timestamp != b[i].timestamp || a[i].polarity != b[i].polarity || a[i].id != b[i].id) return false;
    }
    return true;
}

class UsbStreamPipelineTest : public test::StreamTest {
protected:
    // Streams the bytes through a pipeline, feeding them with feed(), and
    // answers what the callbacks received once the raw bytes and the events
    // wanted arrived: a stop leaves the rest of the buffer in hand undelivered.
    void run(size_t raw_size, const std::function<void()>& feed, Received& received, size_t events_wanted = 0,
             size_t triggers_wanted = 0) {
        DataPipeline pipeline("event_camera_pipeline");
        // A 64 KiB, ten-transfer source on the first data endpoint, owned by the pipeline from
        // here on.
        pipeline.setSource(std::make_unique<UsbDataTransfer>(link_, 64 * 1024, 10, EP_DATA_IN_0));
        pipeline.setDecoder(std::make_unique<EVT3Decoder>(1280, 720));
        pipeline.registerEventCallback([&](Event2D* first, Event2D* last) {
            std::lock_guard<std::mutex> guard(received.mutex);
            received.events.insert(received.events.end(), first, last);
        });
        pipeline.registerTriggerCallback([&](const EventTriggerIn& trigger) {
            std::lock_guard<std::mutex> guard(received.mutex);
            received.triggers.push_back(trigger);
        });
        pipeline.registerRawBufferCallback([&](const std::vector<uint8_t>& buffer) {
            std::lock_guard<std::mutex> guard(received.mutex);
            received.raw_bytes += buffer.size();
        });
        data_->preloadStale(100 * 1024);  // must never reach the decoder
        pipeline.start();
        feed();
        // Hang guard only: the tail arrives with the last transfer's timeout.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> guard(received.mutex);
                if (received.raw_bytes >= raw_size && received.events.size() >= events_wanted &&
                    received.triggers.size() >= triggers_wanted) {
                    break;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        pipeline.stop();
    }
};

TEST_F(UsbStreamPipelineTest, DeliversExactlyTheGroundTruth) {
    const test::Evt3StreamBuilder stream = test::makeEvt3Mix(test::Evt3Mix::kRealistic, 600000, 11);
    const auto raw = std::make_shared<const std::vector<uint8_t>>(stream.bytes());
    // A mix without triggers would let the trigger comparison pass without testing anything.
    ASSERT_FALSE(stream.expectedTriggers().empty());
    struct Feed {
        const char* name;
        std::function<void(sim::DataEndpoint&)> feed;
    };
    const std::vector<Feed> feeds = {
        {"as fast as transfers take it",
         [&](sim::DataEndpoint& d) {
             auto gen = d.startGenerator(sim::bufferSource(raw, false), 0);
             // Keeps the generator alive until the endpoint has handed out every raw byte, or for
             // about two seconds.
             for (int i = 0; i < 2000 && d.stats().bytes_transferred < raw->size(); ++i) {
                 std::this_thread::sleep_for(1ms);
             }
         }},
        {"in pieces with pauses and short packets",
         [&](sim::DataEndpoint& d) {
             const size_t piece = 37 * 1024 + 2;  // cuts vector groups; the camera always sends whole words
             // Every third piece ends in a short packet. After every tenth piece the feed pauses
             // for 600 ms, so transfers also complete by timeout.
             for (size_t at = 0, k = 0; at < raw->size(); at += piece, ++k) {
                 const size_t end = std::min(raw->size(), at + piece);
                 d.push(std::vector<uint8_t>(raw->begin() + static_cast<std::ptrdiff_t>(at),
                                             raw->begin() + static_cast<std::ptrdiff_t>(end)),
                        k % 3 == 0);
                 if (k % 10 == 9) std::this_thread::sleep_for(600ms);  // long enough for timeouts
             }
         }},
    };
    for (const Feed& f : feeds) {
        SCOPED_TRACE(f.name);
        Received received;
        run(raw->size(), [&] { f.feed(*data_); }, received, stream.expectedEvents().size(),
            stream.expectedTriggers().size());
        // Resets the endpoint before the next feed, so that one starts from a clean endpoint.
        data_->reset();
        // Exactly the raw size also shows that none of the preloaded stale bytes reached the
        // pipeline.
        EXPECT_EQ(received.raw_bytes, raw->size());
        size_t difference = 0;
        EXPECT_TRUE(sameEvents(received.events, stream.expectedEvents(), &difference))
            << received.events.size() << " events, expected " << stream.expectedEvents().size()
            << ", first difference at " << difference;
        EXPECT_TRUE(sameTriggers(received.triggers, stream.expectedTriggers()))
            << received.triggers.size() << " triggers, expected " << stream.expectedTriggers().size();
        const sim::Counters counters = sim::counters();
        EXPECT_EQ(counters.transfers_in_flight, 0);
        EXPECT_EQ(counters.transfers_allocated, counters.transfers_freed);
    }
}

// A fault mid-stream leaves the pipeline running without data; its stop still
// cleans up the source, and what came before the fault was decoded.
TEST_F(UsbStreamPipelineTest, TransferErrorLeavesThePipelineToItsStop) {
    const test::Evt3StreamBuilder stream = test::makeEvt3Mix(test::Evt3Mix::kRealistic, 200000, 3);
    const auto raw = std::make_shared<const std::vector<uint8_t>>(stream.bytes());
    test::LogCapture log;
    Received received;
    // 3 × 65536 = 196608 bytes, three full transfers before the fault.
    const uint64_t at = 3 * 64 * 1024;
    run(at,
        [&] {
            // The stall is armed before the generator starts, so it strikes at that byte. The
            // generator is destroyed when the lambda returns, after 300 ms.
            data_->failAt(at, LIBUSB_TRANSFER_STALL);
            auto gen = data_->startGenerator(sim::bufferSource(raw, false), 0);
            std::this_thread::sleep_for(300ms);
        },
        received);
    EXPECT_TRUE(test::contains(log.stop(), "USB transfer error: status=2"));
    // Only the three transfers before the fault reached the raw callback, and run's poll ends once
    // they have.
    EXPECT_EQ(received.raw_bytes, at);
    const sim::Counters counters = sim::counters();
    EXPECT_EQ(counters.transfers_in_flight, 0);
    EXPECT_EQ(counters.transfers_allocated, counters.transfers_freed);
}

}  // namespace
}  // namespace quorvix
