// Every build of the decoder on one input: each keeps every property, and each
// agrees with the portable loop event for event, block for block and edge for edge.
#include "hal/data_stream/evt3_fuzz_checks.h"

namespace quorvix::test {
namespace {

// Reports the first difference in a fixed order: event count, each event, then edge count, clock
// and status together, block sizes, edge places, and each edge. It returns empty when there is
// none; an event whose x differs at index 3 gives "differs at event 3".
std::string difference(const Evt3Outcome& built, const Evt3Outcome& portable) {
    if (built.events.size() != portable.events.size()) return "delivered another event count";
    for (size_t i = 0; i < built.events.size(); ++i) {
        const Event2D& a = built.events[i];
        const Event2D& b = portable.events[i];
        if (a.timestamp != b.timestamp || a.x != b.x || a.y != b.y || a.polarity != b.polarity) {
            return "differs at event " + std::to_string(i);
        }
    }
    // A mismatch in edge count is reported here, before any difference in blocks or edge places.
    if (built.triggers.size() != portable.triggers.size() || built.clock != portable.clock ||
        built.status != portable.status) {
        return "differs in edges, clock or status";
    }
    // Block boundaries and the place of each edge among the events are part of the output too.
    if (built.blocks != portable.blocks) return "cuts the blocks differently";
    if (built.trigger_at != portable.trigger_at) return "places an edge differently";
    for (size_t i = 0; i < built.triggers.size(); ++i) {
        const EventTriggerIn& a = built.triggers[i];
        const EventTriggerIn& b = portable.triggers[i];
        if (a.timestamp != b.timestamp || a.polarity != b.polarity || a.id != b.id) {
            return "differs at edge " + std::to_string(i);
        }
    }
    return {};
}

}  // namespace

// Built once on first call. The portable build is absent because it is the reference each entry is
// compared with.
const std::vector<Evt3Build>& evt3Builds() {
    static const std::vector<Evt3Build> builds = {
        {"library", checkEvt3Decoder, evt3DecoderPath, nullptr},
        {"avx2", checkEvt3DecoderAvx2, evt3DecoderPathAvx2, "avx2"},
        {"avx2 with sparse buffers portable", checkEvt3DecoderAvx2Sparse, evt3DecoderPathAvx2Sparse, "avx2"},
        {"avx512", checkEvt3DecoderAvx512, evt3DecoderPathAvx512, "avx512"},
        {"vbmi2", checkEvt3DecoderVbmi2, evt3DecoderPathVbmi2, "avx512vbmi2"},
    };
    return builds;
}

namespace {

std::string againstPortable(const Evt3Build& build, const Evt3Outcome& portable, const uint8_t* data, size_t size) {
    // The build's own properties are checked first; only an outcome without a fault is compared.
    const Evt3Outcome outcome = build.check(data, size);
    if (!outcome.fault.empty()) return std::string(build.name) + " path: " + outcome.fault;
    const std::string differs = difference(outcome, portable);
    if (!differs.empty()) return std::string(build.name) + " path, against the portable one: " + differs;
    return {};
}

}  // namespace

std::string checkEvt3Input(const Evt3Build& build, const uint8_t* data, size_t size) {
    // A fault on the portable path is reported and the build is not run.
    const Evt3Outcome portable = checkEvt3DecoderPortable(data, size);
    if (!portable.fault.empty()) return "portable path: " + portable.fault;
    return againstPortable(build, portable, data, size);
}

std::string checkEvt3Input(const uint8_t* data, size_t size) {
    // The portable outcome is computed once and reused for every build. The builds are checked in
    // evt3Builds order, stopping at the first fault.
    const Evt3Outcome portable = checkEvt3DecoderPortable(data, size);
    if (!portable.fault.empty()) return "portable path: " + portable.fault;
    for (const Evt3Build& build : evt3Builds()) {
        std::string fault = againstPortable(build, portable, data, size);
        if (!fault.empty()) return fault;
    }
    return {};
}

}  // namespace quorvix::test
