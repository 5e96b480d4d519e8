#pragma once

#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/export.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvix {

// Byte and event counts that a decoder adds up for someone else (the camera's
// statistics); the decoder only ever adds to them.
struct DecodeCounters {
    std::atomic<uint64_t> bytes{0};   // raw bytes handed to decode
    std::atomic<uint64_t> events{0};  // events delivered in blocks
};

// Turns raw stream bytes into change events and trigger edges. The owner sets
// the callbacks before decoding; one thread decodes at a time, and the
// callbacks run synchronously on it. counters_ may be pointed elsewhere from
// any thread while another one decodes.
class QUORVIX_EXPORT Decoder {
public:
    // Receives each decoded block [first, last) of 1 to 320 events, valid only during the call.
    std::function<void(Event2D* first, Event2D* last)> event_callback_;
    std::function<void(const EventTriggerIn&)> trigger_callback_;
    // Null means nothing is counted; the counters are not owned.
    std::atomic<DecodeCounters*> counters_{nullptr};

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    virtual ~Decoder();

    // Decodes the buffer's whole words; answers the number of events delivered during the call.
    virtual uint32_t decode(std::vector<uint8_t>& raw) = 0;
    virtual uint32_t decode(void* begin, void* end) = 0;
    // Advances the clock only: no event, trigger, counter or group state.
    virtual bool decodeTimestamp(void* begin, void* end) = 0;
    virtual uint64_t getLastTimestamp() = 0;
    virtual void setLastTimestamp(uint64_t& timestamp) = 0;
    virtual uint8_t getRawEventSizeBytes() const = 0;
    // Arms a trigger the decoder inserts once its clock reaches the time; 0 disarms.
    virtual void setCustomTriggerIn(uint64_t timestamp);
    // The words that, written ahead of the stream from here on, bring a new
    // decoder to this one's state: a copy of a stream that begins between two
    // inputs then decodes as the whole stream does. None by default.
    virtual std::vector<uint8_t> restatingWords() const;
};

}  // namespace quorvix
