#pragma once

#include <quorvix/hal/data_stream/decoder.h>

#include <functional>
#include <utility>

namespace quorvix {

// Takes a decoder's callbacks away for a scope, so that passes that only
// count neither copy events nor deliver triggers. Borrows the decoder; used
// on the thread that drives it.
class DetachedCallbacks {
public:
    DetachedCallbacks(Decoder& decoder, bool events, bool triggers) : decoder_(decoder) {
        if (events) std::swap(events_, decoder_.event_callback_);
        if (triggers) std::swap(triggers_, decoder_.trigger_callback_);
    }
    ~DetachedCallbacks() {
        if (events_) decoder_.event_callback_ = std::move(events_);
        if (triggers_) decoder_.trigger_callback_ = std::move(triggers_);
    }
    DetachedCallbacks(const DetachedCallbacks&) = delete;
    DetachedCallbacks& operator=(const DetachedCallbacks&) = delete;

private:
    Decoder& decoder_;
    std::function<void(Event2D*, Event2D*)> events_;
    std::function<void(const EventTriggerIn&)> triggers_;
};

}  // namespace quorvix
