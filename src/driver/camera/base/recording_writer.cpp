#include "driver/camera/base/recording_writer.h"

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>
#include <quorvix/hal/data_stream/decoder.h>

#include <algorithm>
#include <utility>

namespace quorvix {

namespace {
// Buffers the writing thread keeps for reuse; a few cover the jitter of the disk.
constexpr size_t kMaxSpares = 8;
// Places of the queue when it first fills; it doubles whenever it is full.
constexpr size_t kFirstRingSize = 16;
}  // namespace

RecordingWriter::RecordingWriter() { spare_.reserve(kMaxSpares); }

RecordingWriter::~RecordingWriter() { stop(); }

void RecordingWriter::push(std::vector<uint8_t>&& buffer) {
    if (queued_ == ring_.size()) {
        std::vector<std::vector<uint8_t>> grown(std::max(kFirstRingSize, 2 * ring_.size()));
        for (size_t i = 0; i < queued_; ++i) grown[i] = std::move(ring_[(ring_head_ + i) % ring_.size()]);
        ring_ = std::move(grown);
        ring_head_ = 0;
    }
    ring_[(ring_head_ + queued_) % ring_.size()] = std::move(buffer);
    ++queued_;
    queue_peak_ = std::max(queue_peak_, queued_);
}

std::vector<uint8_t> RecordingWriter::pop() {
    std::vector<uint8_t> buffer = std::move(ring_[ring_head_]);
    ring_head_ = (ring_head_ + 1) % ring_.size();
    --queued_;
    return buffer;
}

void RecordingWriter::clearQueue() {
    ring_.clear();
    ring_head_ = 0;
    queued_ = 0;
}

bool RecordingWriter::start(const std::string& path, const EvFileInfo& info) {
    file_.clear();
    file_.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file_.is_open()) {
        file_.clear();
        Logger::Instance().error(__FILE__, __LINE__, "Failed to open output file: %s", path.c_str());
        return false;
    }
    info_ = info;
    header_ = generateEvFileHeader(info_);
    file_.write(header_.data(), static_cast<std::streamsize>(header_.size()));
    // Flushed, so that a device that takes nothing shows here and not in the middle of the recording.
    file_.flush();
    if (!file_) {
        file_.close();
        file_.clear();
        Logger::Instance().error(__FILE__, __LINE__, "Failed to write file header: %s", path.c_str());
        return false;
    }
    path_ = path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing of an earlier recording may reach this file.
        ++generation_;
        head_taken_ = false;
        head_start_.reset();
        clearQueue();
        queue_peak_ = 0;
        failed_ = false;
        dropping_.store(false);
        stopping_.store(false);
        recording_.store(true);
    }
    try {
        thread_ = std::thread(&RecordingWriter::writingLoop, this);
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            recording_.store(false);
            clearQueue();
        }
        file_.close();
        throw;
    }
    return true;
}

void RecordingWriter::enqueue(const std::vector<uint8_t>& data, Decoder* decoder) {
    // The copy is made outside the lock, so the writing thread is never held
    // up by it; the generation tells a recording that ended meanwhile.
    std::vector<uint8_t> copy;
    uint64_t generation = 0;
    bool head = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!recording_.load() || dropping_.load()) return;
        generation = generation_;
        head = !head_taken_;
        head_taken_ = true;
        if (!spare_.empty()) {
            copy = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // The decoder has taken everything before this buffer and nothing of it:
    // the clock the recording goes on from, whenever start read it, and the
    // words that bring a reader's decoder to this state, so that the file
    // holds every event the callbacks get from this buffer on.
    std::optional<uint64_t> head_start;
    std::vector<uint8_t> restating;
    if (head) {
        head_start = decoder != nullptr ? decoder->getLastTimestamp() : 0;
        if (decoder != nullptr) restating = decoder->restatingWords();
    }
    copy.assign(restating.begin(), restating.end());
    copy.insert(copy.end(), data.begin(), data.end());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the lock: a buffer of a recording that has ended must not reach the next one.
        if (!recording_.load() || dropping_.load() || generation != generation_) return;
        if (head_start) head_start_ = head_start;
        push(std::move(copy));
    }
    cv_.notify_one();
}

void RecordingWriter::writingLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        cv_.wait(lock, [this] { return queued_ > 0 || stopping_.load(); });
        while (queued_ > 0) {
            std::vector<uint8_t> buffer = pop();
            const std::optional<uint64_t> head_start = std::exchange(head_start_, std::nullopt);
            lock.unlock();
            if (head_start) writeHeaderStart(*head_start);
            writeRecorded(buffer);
            lock.lock();
            if (spare_.size() < kMaxSpares) spare_.push_back(std::move(buffer));
        }
        if (stopping_.load()) return;
    }
}

void RecordingWriter::writeHeaderStart(uint64_t start) {
    if (failed_ || start == info_.start_timestamp) return;
    EvFileInfo info = info_;
    info.start_timestamp = start;
    const std::string header = generateEvFileHeader(info);
    // Only the header is in the file yet: rewritten in place, or the file begun again.
    if (header.size() == header_.size()) {
        file_.seekp(0);
    } else {
        file_.close();
        file_.clear();
        file_.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
    }
    file_.write(header.data(), static_cast<std::streamsize>(header.size()));
    if (file_) return;
    failed_ = true;
    dropping_.store(true);
    Logger::Instance().error(__FILE__, __LINE__, "Failed to write file header: %s", path_.c_str());
}

void RecordingWriter::writeRecorded(const std::vector<uint8_t>& data) {
    if (failed_) return;
    file_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (file_) return;
    failed_ = true;
    // Nothing more is queued: a recording that cannot be written must not fill memory.
    dropping_.store(true);
    Logger::Instance().error(__FILE__, __LINE__, "Failed to write recording data: %s", path_.c_str());
}

bool RecordingWriter::stop() {
    if (!recording_.load() && !thread_.joinable()) return true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recording_.store(false);
        stopping_.store(true);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    bool written = !failed_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clearQueue();
        spare_.clear();
    }
    if (file_.is_open()) {
        file_.flush();
        if (!file_ && written) {
            Logger::Instance().error(__FILE__, __LINE__, "Failed to write recording data: %s", path_.c_str());
        }
        written = written && static_cast<bool>(file_);
        file_.close();
        if (file_.fail() && written) {
            Logger::Instance().error(__FILE__, __LINE__, "Failed to close output file: %s", path_.c_str());
            written = false;
        }
    }
    file_.clear();
    return written;
}

}  // namespace quorvix
