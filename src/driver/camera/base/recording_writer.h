#pragma once

#include <quorvix/base/define/camera_types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {

class Decoder;

// A camera's RAW recording: the file, its header, and a thread of its own that
// writes the copies of raw buffers the pipeline thread queues, so that a slow
// disk never holds up the stream. Owned by the camera; start and stop run under
// its lifecycle lock, enqueue on its pipeline thread only.
class RecordingWriter {
public:
    RecordingWriter();
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Opens `path` and writes the header of `info`, whose start is the clock
    // as it stands; false, with an error line, when either fails.
    bool start(const std::string& path, const EvFileInfo& info);
    bool isRecording() const { return recording_.load(std::memory_order_relaxed); }
    // Queues a copy of a buffer that `decoder` has yet to take; the first of a
    // recording puts the decoder's clock into the header.
    void enqueue(const std::vector<uint8_t>& data, Decoder* decoder);
    // Writes what is queued and closes the file; false when any of it failed.
    bool stop();

    // The deepest the queue was since start, and the written copies kept for reuse.
    size_t queuePeak() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_peak_;
    }
    size_t spares() {
        std::lock_guard<std::mutex> lock(mutex_);
        return spare_.size();
    }

private:
    void writingLoop();
    // The queue, under mutex_: a ring that grows only when full.
    void push(std::vector<uint8_t>&& buffer);
    std::vector<uint8_t> pop();
    void clearQueue();
    // Writes one recorded buffer; the first failure is logged and ends the writing.
    void writeRecorded(const std::vector<uint8_t>& data);
    // Puts the start the first buffer goes on from into the header (writing thread, before that buffer).
    void writeHeaderStart(uint64_t start);

    std::atomic<bool> recording_{false};
    std::atomic<bool> stopping_{false};
    std::ofstream file_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<uint8_t>> ring_;
    size_t ring_head_ = 0;
    size_t queued_ = 0;
    size_t queue_peak_ = 0;  // under mutex_
    // The path for messages, the header as start wrote it and what it was made from.
    std::string path_;
    std::string header_;
    EvFileInfo info_;
    bool failed_ = false;  // writing thread, then stop after the join
    std::atomic<bool> dropping_{false};
    uint64_t generation_ = 0;  // under mutex_; one per start
    // The decoder's clock at the recording's first buffer, taken on the pipeline
    // thread (under mutex_), for the writing thread to put into the header.
    bool head_taken_ = false;
    std::optional<uint64_t> head_start_;
    // The buffers the writing thread hands back, so that steady recording allocates nothing.
    std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace quorvix
