#include "hal/data_stream/evt3_fuzz_checks.h"

#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace quorvix::test {
namespace {

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;

struct Run {
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
    std::vector<size_t> falling_at;  // events delivered before each falling edge
    uint64_t returned = 0;
    uint64_t counted_bytes = 0;
    uint64_t counted_events = 0;
    uint64_t clock = 0;
    EVT3Decoder::EVT3DecoderStatus status;
    std::string fault;
};

void checkBlock(Run& run, const Event2D* first, const Event2D* last) {
    const ptrdiff_t n = last - first;
    if (n < 1 || n > 320) run.fault = "block of " + std::to_string(n) + " events";
    for (const Event2D* e = first; e < last && run.fault.empty(); ++e) {
        if (e->x >= kWidth || e->y >= kHeight || e->polarity > 1 || (e->reserved_[0] | e->reserved_[1] | e->reserved_[2])) {
            std::ostringstream text;
            text << "event out of range: x " << e->x << " y " << e->y << " p " << int(e->polarity);
            run.fault = text.str();
        }
    }
}

// Decodes the stream in pieces that end at the given byte offsets.
Run decodePieces(const uint8_t* stream, const std::vector<size_t>& ends,
                 const EVT3Decoder::EVT3DecoderStatus* restore) {
    Run run;
    EVT3Decoder decoder(kWidth, kHeight);
    if (restore != nullptr) decoder.setDecodeStatus(*restore);
    DecodeCounters counters;
    decoder.counters_ = &counters;
    decoder.event_callback_ = [&](Event2D* first, Event2D* last) {
        checkBlock(run, first, last);
        run.events.insert(run.events.end(), first, last);
    };
    decoder.trigger_callback_ = [&](const EventTriggerIn& t) {
        run.triggers.push_back(t);
        if (t.polarity == 0) run.falling_at.push_back(run.events.size());
    };
    size_t from = 0;
    std::vector<uint8_t> piece;
    for (size_t to : ends) {
        piece.assign(stream + from, stream + to);
        const size_t before = run.events.size();
        const uint32_t n = decoder.decode(piece);
        if (n != run.events.size() - before && run.fault.empty()) run.fault = "a call answered other than it delivered";
        run.returned += n;
        from = to;
    }
    run.counted_bytes = counters.bytes.load();
    run.counted_events = counters.events.load();
    run.clock = decoder.getLastTimestamp();
    run.status = decoder.getDecodeStatus();
    return run;
}

bool sameEvents(const std::vector<Event2D>& a, const std::vector<Event2D>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].timestamp != b[i].timestamp || a[i].x != b[i].x || a[i].y != b[i].y || a[i].polarity != b[i].polarity) {
            return false;
        }
    }
    return true;
}

bool sameTriggers(const std::vector<EventTriggerIn>& a, const std::vector<EventTriggerIn>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].timestamp != b[i].timestamp || a[i].polarity != b[i].polarity || a[i].id != b[i].id) return false;
    }
    return true;
}

}  // namespace

std::string checkEvt3Input(const uint8_t* data, size_t size) {
    if (size < 33) return {};
    uint32_t seed = data[0] * 2654435761u + 1;
    EVT3Decoder::EVT3DecoderStatus status;
    std::memcpy(status.last_payload.data(), data + 1, 32);
    const uint8_t* stream = data + 33;
    const size_t length = size - 33;

    const Run whole = decodePieces(stream, {length}, nullptr);
    if (!whole.fault.empty()) return "one call: " + whole.fault;
    if (whole.returned != whole.events.size() || whole.counted_events != whole.events.size()) {
        return "event counts disagree with the callbacks";
    }
    if (whole.counted_bytes != (length & ~size_t{1})) return "byte count is not the even length";

    // Cut at even offsets only: an odd byte at the end of a piece is dropped by design.
    std::vector<size_t> ends;
    for (size_t at = 0;;) {
        seed = seed * 1103515245u + 12345u;
        at += 2 * ((seed >> 16) % 24);
        if (at >= length) break;
        ends.push_back(at);
    }
    ends.push_back(length);
    const Run split = decodePieces(stream, ends, nullptr);
    if (!split.fault.empty()) return "split: " + split.fault;
    if (!sameEvents(split.events, whole.events)) return "split changed the events";
    if (!sameTriggers(split.triggers, whole.triggers)) return "split changed the triggers";
    if (split.falling_at != whole.falling_at) return "split moved a falling edge against the events";
    if (split.counted_events != whole.counted_events || split.counted_bytes != (length & ~size_t{1}) ||
        split.returned != whole.returned) {
        return "split changed the counts";
    }
    if (split.clock != whole.clock || split.status.last_payload != whole.status.last_payload) {
        return "split changed the final clock or status";
    }

    // Any restored status keeps every event inside the sensor.
    const Run restored = decodePieces(stream, {length}, &status);
    if (!restored.fault.empty()) return "restored status: " + restored.fault;
    return {};
}

}  // namespace quorvix::test
