#pragma once

// RAW recordings for the file reader's tests, fuzz twin and benchmark: files
// with the header the system writes, the sequential decode that every reader
// answer must agree with, and scratch directories.
#include <quorvix/base/define/event_types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvix::test {

// Writes the system's header (with this start timestamp and serial) and then `data`.
void writeRawRecording(const std::string& path, const std::vector<uint8_t>& data, uint64_t start_timestamp,
                       const std::string& serial = "00ca0fe5");
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFile(const std::string& path);

// What a new 1280 x 720 decoder, its clock set to `start`, makes of `data`.
struct DecodedStream {
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
};
DecodedStream decodeSequentially(const std::vector<uint8_t>& data, uint64_t start);
// What the reader serves of a recording with this header start: its
// sequential decode from the header start when the data's first time high
// names that start's period or a later one (the start lowered to a first time
// low below it), or when there is none; else the decode from that time high
// on. `start` is the clock of the first timed word, the recording's start.
struct RecordingDecode : DecodedStream {
    uint64_t start = 0;
    size_t untimed_bytes = 0;  // the data before the times begin
    bool clock_rises = true;   // from there on never steps back nor jumps 2048 periods at once
};
RecordingDecode decodeRecording(const std::vector<uint8_t>& data, uint64_t header_start);

// The data part of a generated recording: `duration_us` of event time from
// `start_us`, with triggers of both edges. Each time step names its row and
// vector base again, so that any cut at a time word decodes on its own.
// `mid_stream` puts events before the first row and time words and a vector
// group before the first vector base, as a recording begun mid-stream has.
std::vector<uint8_t> makeRecordingData(uint64_t start_us, uint64_t duration_us, uint64_t seed, bool mid_stream);

bool sameEvent(const Event2D& a, const Event2D& b);
bool sameEvents(const std::vector<Event2D>& a, const std::vector<Event2D>& b);

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace quorvix::test
