// Both builds of the decoder on one input: each keeps every property, and the
// two agree event for event, block for block and edge for edge.
#include "hal/data_stream/evt3_fuzz_checks.h"

namespace quorvix::test {

std::string checkEvt3Input(const uint8_t* data, size_t size) {
    const Evt3Outcome built = checkEvt3Decoder(data, size);
    if (!built.fault.empty()) return built.fault;
    const Evt3Outcome portable = checkEvt3DecoderPortable(data, size);
    if (!portable.fault.empty()) return "portable path: " + portable.fault;
    if (built.events.size() != portable.events.size()) return "the two vector paths delivered different event counts";
    for (size_t i = 0; i < built.events.size(); ++i) {
        const Event2D& a = built.events[i];
        const Event2D& b = portable.events[i];
        if (a.timestamp != b.timestamp || a.x != b.x || a.y != b.y || a.polarity != b.polarity) {
            return "the two vector paths differ at event " + std::to_string(i);
        }
    }
    if (built.triggers.size() != portable.triggers.size() || built.clock != portable.clock ||
        built.status != portable.status) {
        return "the two vector paths differ in edges, clock or status";
    }
    // Block boundaries and the place of each edge among the events are part of the output too.
    if (built.blocks != portable.blocks) return "the two vector paths cut the blocks differently";
    if (built.trigger_at != portable.trigger_at) return "the two vector paths place an edge differently";
    for (size_t i = 0; i < built.triggers.size(); ++i) {
        const EventTriggerIn& a = built.triggers[i];
        const EventTriggerIn& b = portable.triggers[i];
        if (a.timestamp != b.timestamp || a.polarity != b.polarity || a.id != b.id) {
            return "the two vector paths differ at edge " + std::to_string(i);
        }
    }
    return {};
}

}  // namespace quorvix::test
