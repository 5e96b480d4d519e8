#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {

// A recording read back without a camera: its time range and event count,
// seeks by time or event index, reads by count or time span, trigger edges by
// callback, and export of a time range. Held by its caller alone and used by
// one thread at a time; trigger callbacks may be (un)registered from any thread.
class QUORVIX_EXPORT EvFileReader {
public:
    // A reader for a path whose text from the last '.' is exactly ".raw", not
    // yet opened; null for any other path. Touches no file.
    static std::unique_ptr<EvFileReader> createFileReader(const std::string& path);

    virtual ~EvFileReader();

    // False, with an error line, for a file that cannot be read as a
    // recording; throws std::runtime_error naming the file and the header
    // line for a header value that cannot be converted (a file cut short).
    virtual bool open() = 0;
    virtual bool getStartTime(uint64_t& ts) = 0;
    virtual bool getEndTime(uint64_t& ts) = 0;
    virtual bool getEventCount(uint64_t& count) = 0;
    virtual bool isEndReached() = 0;
    virtual bool seekToTimestamp(uint64_t ts) = 0;
    virtual bool seekToEventIndex(uint64_t index) = 0;
    virtual uint64_t getCurrentTimestamp() = 0;
    virtual uint64_t getCurrentEventIndex() = 0;
    // Reads return the reader's own vector, refilled by the next read.
    virtual std::shared_ptr<std::vector<Event2D>> readEvents(uint64_t count) = 0;
    virtual std::shared_ptr<std::vector<Event2D>> readEventsFromTimestamp(uint64_t ts, uint64_t count) = 0;
    virtual std::shared_ptr<std::vector<Event2D>> readEventsFromEventIndex(uint64_t index, uint64_t count) = 0;
    virtual std::shared_ptr<std::vector<Event2D>> readEventsByTimeInterval(uint64_t interval_us) = 0;
    virtual std::shared_ptr<std::vector<Event2D>> readEventsByTimeIntervalFromTimestamp(uint64_t ts,
                                                                                        uint64_t interval_us) = 0;
    virtual std::shared_ptr<std::vector<Event2D>> readEventsByTimeIntervalFromEventIndex(uint64_t index,
                                                                                         uint64_t interval_us) = 0;
    virtual bool exportEventsToRaw(uint64_t start_ts, uint64_t end_ts, const std::string& path) = 0;
    virtual uint32_t registerTriggerInCallback(std::function<void(const EventTriggerIn&)> callback) = 0;
    virtual bool unregisterTriggerInCallback(uint32_t id) = 0;
    virtual uint16_t getWidth() const = 0;
    virtual uint16_t getHeight() const = 0;
    virtual bool getDecodeStatistics(uint64_t& bytes, uint64_t& events) = 0;
    virtual bool getFileMetadata(EvFileInfo& info) = 0;
};

}  // namespace quorvix
