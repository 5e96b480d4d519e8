// The decoder's properties on one input. Built once against the library's
// decoder, and once per twin with EVT3Decoder and checkEvt3Decoder renamed,
// beside a copy of the decoder built as that twin is.
#include "hal/data_stream/evt3_fuzz_checks.h"

#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

namespace quorvix::test {
namespace {

// The sensor size given to every decoder here. checkBlock treats any x at or above 1280, or any y
// at or above 720, as out of range.
constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;
// The trigger polarity that marks the software trigger's edge. withoutSoftware and softwareEdges
// select edges by it, while polarity 0 counts as a falling edge.
constexpr int16_t kSoftwareEdge = 2;

// Everything one Probe saw: events and edges from the callbacks, the size of each delivered block,
// the sum of decode's return values, and the counters, clock and status read by finish. fault
// holds the first broken property and stays empty while all of them hold.
struct Run {
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
    std::vector<size_t> falling_at;  // events delivered before each falling edge
    std::vector<size_t> trigger_at;  // events delivered before each edge
    std::vector<size_t> blocks;
    uint64_t returned = 0;
    uint64_t counted_bytes = 0;
    uint64_t counted_events = 0;
    uint64_t clock = 0;
    std::array<uint16_t, 16> status{};
    std::string fault;
};

// Keeps only what is compared between builds. falling_at, returned and the counters are checked
// within one build only.
Evt3Outcome outcomeOf(const Run& run) {
    Evt3Outcome outcome;
    outcome.fault = run.fault;
    outcome.events = run.events;
    outcome.triggers = run.triggers;
    outcome.blocks = run.blocks;
    outcome.trigger_at = run.trigger_at;
    outcome.clock = run.clock;
    outcome.status = run.status;
    return outcome;
}

// A block must hold 1 to 320 events, each with x below kWidth, y below kHeight, polarity 0 or 1
// and zero reserved bytes. The size test runs even when a fault is already set, but the scan runs
// only while no fault is set and stops at the first bad event.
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

// A decoder whose outputs land in a Run.
class Probe {
public:
    // The callbacks capture this, so a Probe is used where it was built. Each edge records how
    // many events came before it, which fixes its place among the events.
    Probe() {
        decoder.counters_ = &counters;
        decoder.event_callback_ = [this](Event2D* first, Event2D* last) {
            checkBlock(run, first, last);
            run.blocks.push_back(static_cast<size_t>(last - first));
            run.events.insert(run.events.end(), first, last);
        };
        decoder.trigger_callback_ = [this](const EventTriggerIn& t) {
            run.triggers.push_back(t);
            run.trigger_at.push_back(run.events.size());
            if (t.polarity == 0) run.falling_at.push_back(run.events.size());
        };
    }
    // Decodes stream[from, to) in pieces ending at the given offsets (the last is to).
    void decode(const uint8_t* stream, size_t from, const std::vector<size_t>& ends) {
        // Each piece is copied into its own vector, so any state carried across a piece boundary
        // must live in the decoder. ends must not decrease and must not start before from; an end
        // equal to the previous one decodes an empty piece.
        std::vector<uint8_t> piece;
        for (size_t to : ends) {
            piece.assign(stream + from, stream + to);
            const size_t before = run.events.size();
            const uint32_t n = decoder.decode(piece);
            // decode's return value must equal the number of events the callbacks got during that
            // call; only the first fault is kept.
            if (n != run.events.size() - before && run.fault.empty()) run.fault = "a call answered other than it delivered";
            run.returned += n;
            from = to;
        }
    }
    // Reads the counters, clock and status after decoding and returns a copy. The Probe keeps its
    // own run, so later decode calls add to it.
    Run finish() {
        run.counted_bytes = counters.bytes.load();
        run.counted_events = counters.events.load();
        run.clock = decoder.getLastTimestamp();
        run.status = decoder.getDecodeStatus().last_payload;
        return run;
    }

    EVT3Decoder decoder{kWidth, kHeight};
    DecodeCounters counters;
    Run run;
};

// Compares only timestamp, x, y and polarity; checkBlock checks the reserved bytes instead.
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

// Works on its own copy of the list and keeps the remaining edges in order.
std::vector<EventTriggerIn> withoutSoftware(std::vector<EventTriggerIn> triggers) {
    triggers.erase(std::remove_if(triggers.begin(), triggers.end(),
                                  [](const EventTriggerIn& t) { return t.polarity == kSoftwareEdge; }),
                   triggers.end());
    return triggers;
}

size_t softwareEdges(const std::vector<EventTriggerIn>& triggers) {
    return static_cast<size_t>(std::count_if(triggers.begin(), triggers.end(),
                                             [](const EventTriggerIn& t) { return t.polarity == kSoftwareEdge; }));
}

// An outcome carrying only the fault, with every list empty and the clock at zero.
Evt3Outcome failed(std::string fault) {
    Evt3Outcome outcome;
    outcome.fault = std::move(fault);
    return outcome;
}

}  // namespace

Evt3Outcome checkEvt3Decoder(const uint8_t* data, size_t size) {
    // Inputs shorter than the header pass with an empty outcome.
    if (size < kEvt3InputHeader) return {};
    // The 32-bit seed comes from byte 0 alone and drives every later draw in order: first the
    // split ends, then the reset cut.
    uint32_t seed = data[0] * 2654435761u + 1;
    uint64_t time = 0;
    // Bytes 1 to 8, least significant first.
    for (int i = 0; i < 8; ++i) time |= uint64_t(data[1 + i]) << (8 * i);
    EVT3Decoder::EVT3DecoderStatus restore;
    // The 32 bytes fill the 16 status words in host byte order.
    std::memcpy(restore.last_payload.data(), data + 9, 32);
    const uint8_t* stream = data + kEvt3InputHeader;
    const size_t length = size - kEvt3InputHeader;
    // An odd length loses its last byte: 9 bytes give 8.
    const size_t even = length & ~size_t{1};
    // Returns an even number from 0 up to below rounded down to even. For 46 that is one of 0, 2,
    // ..., 46, and for below under 2 it is 0.
    auto nextEven = [&](size_t below) {
        seed = seed * 1103515245u + 12345u;
        return below < 2 ? 0 : 2 * ((seed >> 16) % (below / 2 + 1));
    };

    // The single call over the whole stream is the reference for the split, the software trigger
    // and the returned outcome.
    Probe one;
    one.decode(stream, 0, {length});
    const Run whole = one.finish();
    if (!whole.fault.empty()) return failed("one call: " + whole.fault);
    if (whole.returned != whole.events.size() || whole.counted_events != whole.events.size()) {
        return failed("event counts disagree with the callbacks");
    }
    // The trailing odd byte is not counted: a 9-byte stream must count 8.
    if (whole.counted_bytes != even) return failed("byte count is not the even length");

    // Cut at even offsets only: an odd byte at the end of a piece is dropped by design.
    std::vector<size_t> ends;
    for (size_t at = 0;;) {
        // Steps are 0 to 46 bytes; a zero step repeats an end and decodes an empty piece.
        at += nextEven(46);
        if (at >= length) break;
        ends.push_back(at);
    }
    ends.push_back(length);
    Probe pieces;
    pieces.decode(stream, 0, ends);
    const Run split = pieces.finish();
    if (!split.fault.empty()) return failed("split: " + split.fault);
    if (!sameEvents(split.events, whole.events)) return failed("split changed the events");
    if (!sameTriggers(split.triggers, whole.triggers)) return failed("split changed the triggers");
    // Falling edges must keep their place among the events; the places of the other edges are not
    // compared across splits.
    if (split.falling_at != whole.falling_at) return failed("split moved a falling edge against the events");
    if (split.counted_events != whole.counted_events || split.counted_bytes != even || split.returned != whole.returned) {
        return failed("split changed the counts");
    }
    if (split.clock != whole.clock || split.status != whole.status) return failed("split changed the final clock or status");

    // Any restored status keeps every event inside the sensor.
    Probe restored;
    // Status words are taken straight from the input. Only checkBlock and the per-call count check
    // must hold here, not equal output.
    restored.decoder.setDecodeStatus(restore);
    restored.decode(stream, 0, {length});
    if (!restored.finish().fault.empty()) return failed("restored status: " + restored.run.fault);

    // The software trigger: armed inside the stream's time span, it adds at most
    // one edge at or after its time, changes no event or other edge, fires the
    // same whatever the split, and disarms once it has fired.
    const uint64_t armed = 1 + time % std::max<uint64_t>(whole.clock, 1);
    Probe soft;
    soft.decoder.setCustomTriggerIn(armed);
    soft.decode(stream, 0, {length});
    const Run software = soft.finish();
    if (!software.fault.empty()) return failed("software trigger: " + software.fault);
    if (!sameEvents(software.events, whole.events) || !sameTriggers(withoutSoftware(software.triggers), whole.triggers)) {
        return failed("the software trigger changed the events or the edges");
    }
    const size_t fired = softwareEdges(software.triggers);
    if (fired > 1) return failed("the software trigger fired more than once");
    for (const EventTriggerIn& t : software.triggers) {
        // The software edge must carry id 0 and a timestamp no earlier than the armed time.
        if (t.polarity == kSoftwareEdge && (t.timestamp < armed || t.id != 0)) return failed("software edge before its time");
    }
    Probe soft_split;
    soft_split.decoder.setCustomTriggerIn(armed);
    soft_split.decode(stream, 0, ends);
    if (!sameTriggers(soft_split.finish().triggers, software.triggers)) return failed("split moved the software trigger");
    if (fired == 1) {
        // Decodes the stream again on the same decoder. soft.run still holds the first pass's
        // edges, so a second firing would raise the count to 2.
        soft.decode(stream, 0, {length});
        if (softwareEdges(soft.run.triggers) != 1) return failed("the software trigger fired again after it fired");
    }

    // reset: what follows decodes as on a new decoder.
    const size_t cut = nextEven(even);
    Probe again;
    again.decode(stream, 0, {cut});
    again.decoder.reset();
    // Clears what was recorded before the reset. The counters are not cleared, and this run's
    // counts are not compared.
    again.run = Run{};
    again.decode(stream, cut, {length});
    const Run after_reset = again.finish();
    Probe fresh;
    fresh.decode(stream, cut, {length});
    const Run from_cut = fresh.finish();
    if (!after_reset.fault.empty()) return failed("after reset: " + after_reset.fault);
    if (!sameEvents(after_reset.events, from_cut.events) || !sameTriggers(after_reset.triggers, from_cut.triggers) ||
        after_reset.clock != from_cut.clock || after_reset.status != from_cut.status) {
        return failed("reset left state behind");
    }

    // decodeTimestamp moves the clock only: nothing delivered, nothing counted.
    Probe skim;
    std::vector<uint8_t> head(stream, stream + cut);
    // decodeTimestamp must succeed on the head, even an empty one when cut is 0.
    if (!skim.decoder.decodeTimestamp(head.data(), head.data() + head.size())) return failed("decodeTimestamp failed");
    if (!skim.run.events.empty() || !skim.run.triggers.empty() || skim.counters.bytes.load() != 0 ||
        skim.counters.events.load() != 0) {
        return failed("decodeTimestamp delivered or counted");
    }
    // The rest decodes from the clock that decodeTimestamp left.
    skim.decode(stream, cut, {length});
    if (!skim.finish().fault.empty()) return failed("after decodeTimestamp: " + skim.run.fault);

    // setLastTimestamp: a clock set before any time word is not yet reported,
    // and decoding from it keeps every event inside the sensor.
    Probe preset;
    uint64_t start = time;
    preset.decoder.setLastTimestamp(start);
    // The preset time is not reported until time words come, so the clock reads 0 right after
    // setLastTimestamp.
    if (preset.decoder.getLastTimestamp() != 0) return failed("a clock without time words was reported");
    preset.decode(stream, 0, {length});
    if (!preset.finish().fault.empty()) return failed("after setLastTimestamp: " + preset.run.fault);

    // The whole run's events, with the triggers of the run that armed the software trigger.
    Evt3Outcome outcome = outcomeOf(whole);
    outcome.fault.clear();
    // Events and blocks come from the one-call run, while edges and their places come from the
    // software-trigger run, so builds are compared on the software edge too.
    outcome.triggers = software.triggers;
    outcome.trigger_at = software.trigger_at;
    return outcome;
}

// A decoder of this build, made only to report the path it selected.
const char* evt3DecoderPath() { return EVT3Decoder(kWidth, kHeight).vectorPath(); }

// Only checkBlock and the per-call count check run. Any fault they find is returned in the outcome
// rather than stopping the decode.
Evt3Outcome decodeEvt3Pieces(const uint8_t* stream, const std::vector<size_t>& ends) {
    Probe probe;
    probe.decode(stream, 0, ends);
    return outcomeOf(probe.finish());
}

}  // namespace quorvix::test
