#pragma once

#include <quorvix/base/define/event_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/hal/data_stream/data_transfer.h>
#include <quorvix/hal/data_stream/decoder.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvix {

// Connects one raw-buffer source to one decoder and fans buffers, event blocks
// and trigger edges out to three callback registries. Owns the source, the
// decoder and a processing thread that runs every callback. No lock is held
// while a callback runs, so any thread, a callback of another pipeline
// included, may register at any time; an unregister returns once a call in
// progress of that callback has ended. Application threads start, stop and
// (un)register; a callback must not do any of that to its own registry or pipeline.
// A callback that throws costs only its own call: the others and the rest of
// the buffer go on, with one error line per callback and streaming period and
// the count of its further throws at stop. Once stop is asked, the rest of the
// buffer in progress is decoded for the decoder's state but reaches no callback.
class QUORVIX_EXPORT DataPipeline {
public:
    using Buffer = std::vector<uint8_t>;
    using BufferPtr = std::shared_ptr<Buffer>;
    using EventCallback = std::function<void(Event2D* first, Event2D* last)>;
    using TriggerCallback = std::function<void(const EventTriggerIn&)>;
    using RawBufferCallback = std::function<void(const Buffer&)>;
    using StreamEndCallback = std::function<void()>;

    explicit DataPipeline(const std::string& name);
    ~DataPipeline();

    DataPipeline(const DataPipeline&) = delete;
    DataPipeline& operator=(const DataPipeline&) = delete;

    // start, stop, setSource and setDecoder take turns (lifecycle_mutex_), so
    // none of them replaces an object that a stop still uses; from the
    // pipeline's own callbacks they are refused with an error line.
    // Refused (warning) while running.
    void setSource(std::unique_ptr<DataTransfer> source);
    // Refused (warning) while running; points the decoder's outputs at this pipeline.
    void setDecoder(std::unique_ptr<Decoder> decoder);

    // False (logged) when refused or when the source could not start; the pipeline is then idle.
    bool start();
    // Returns once the source is quiet and the processing thread has ended;
    // no callback of this pipeline runs afterwards.
    void stop();

    // Runs on the processing thread once the source has ended on its own (a
    // device gone, a failed transfer), after every buffer that came before.
    // Refused (warning) while running.
    void setStreamEndCallback(StreamEndCallback callback);

    // Destroys a pipeline. From its own processing thread (a callback whose
    // owner goes away) the source is stopped at once, no further callback
    // runs, and the thread frees the pipeline and ends when the running callback returns.
    static void dispose(std::unique_ptr<DataPipeline> pipeline);
    // The pipeline whose processing thread calls, or null.
    static const DataPipeline* current();

    // kNoCallbackId when refused from inside a callback of the same registry.
    uint32_t registerEventCallback(EventCallback callback);
    uint32_t registerTriggerCallback(TriggerCallback callback);
    uint32_t registerRawBufferCallback(RawBufferCallback callback);
    // Waits for a call of that callback in progress on the processing thread,
    // unless that call waits, through other unregisters, for the caller: the
    // callback is then released once its call returns (warning).
    bool unregisterEventCallback(uint32_t id);
    bool unregisterTriggerCallback(uint32_t id);
    bool unregisterRawBufferCallback(uint32_t id);

private:
    enum class Registry { kNone, kEvents, kTriggers, kRawBuffers };

    void onSourceData(BufferPtr buffer);
    void onSourceEnded();
    void processingLoop();
    // Drops the buffers still queued at stop and names, in one line, every byte
    // the stop leaves undecoded (those the source handed over while it stopped
    // too): a warning when a busy consumer left buffers queued, else the stream's
    // tail at the info level. Trims the source's pool.
    void dropBacklog(bool consumer_waited);
    // One error line for a callback's first throw of the streaming period; later ones are counted.
    void noteThrow(const char* kind, uint32_t id, uint64_t& throws, const char* what) const;
    template <typename Call>
    void callGuarded(const char* kind, uint32_t id, uint64_t& throws, const Call& call) const;
    // The further throws of each callback since start, one line each; the counts start again.
    void reportThrows();
    bool onProcessingThread() const;
    // True (with an error line) when called from a callback of that registry.
    bool refusedInCallback(Registry registry, const char* operation) const;
    // True (with an error line) when called from any callback of this pipeline.
    bool refusedOnOwnThread(const char* operation) const;
    // Runs assign under the lifecycle lock, unless the pipeline runs (warning `refusal`) or this is its own thread.
    void assignWhileStopped(const char* operation, const char* refusal, const std::function<void()>& assign);

    std::string name_;
    std::mutex lifecycle_mutex_;
    std::atomic<int32_t> running_{0};
    std::unique_ptr<DataTransfer> source_;

public:
    // Read by the owning camera (counters, last timestamp).
    std::unique_ptr<Decoder> decoder_;

private:
    std::thread processing_thread_;
    std::atomic<std::thread::id> processing_thread_id_{};
    Registry dispatching_ = Registry::kNone;  // written and read on the processing thread only
    bool disposed_ = false;                   // likewise
    StreamEndCallback stream_end_callback_;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<BufferPtr> buffer_queue_;  // a null entry marks the end of the source's stream
    bool consumer_waiting_ = false;       // the processing thread waits for the queue; under queue_mutex_
    // Buffers the source delivered once stop had begun, and their bytes.
    std::atomic<uint64_t> late_buffers_{0};
    std::atomic<uint64_t> late_bytes_{0};
    // One registry: its callbacks by id, ids counted from 0. The mutex guards
    // the map and each entry's state, never a call: the processing thread
    // calls from its own list of the entries, refreshed after each change.
    template <typename Callback>
    struct Callbacks {
        struct Entry {
            explicit Entry(Callback c) : callback(std::move(c)) {}
            Callback callback;
            std::atomic<std::thread::id> caller{};  // the processing thread while it calls, else none
            uint64_t throws = 0;   // in this streaming period; written by the call, read once it ended
            bool removed = false;  // no call begins any more
        };
        using EntryPtr = std::shared_ptr<Entry>;
        std::map<uint32_t, EntryPtr> entries;  // by id: called in registration order
        uint32_t next_id = 0;
        bool changed = false;
        std::mutex mutex;
        std::condition_variable call_ended;
        // The processing thread's list, and the one it replaced, emptied outside the mutex.
        std::vector<std::pair<uint32_t, EntryPtr>> calling;
        std::vector<std::pair<uint32_t, EntryPtr>> retired;

        uint32_t add(Callback callback) {
            auto entry = std::make_shared<Entry>(std::move(callback));
            std::lock_guard<std::mutex> lock(mutex);
            const uint32_t id = next_id++;
            entries[id] = std::move(entry);
            changed = true;
            return id;
        }
    };
    // Calls every callback of the registry with args, each guarded, while the pipeline runs.
    template <typename Callback, typename... Args>
    void dispatch(Callbacks<Callback>& registry, Registry which, const char* kind, const Args&... args);
    template <typename Callback>
    bool removeCallback(Callbacks<Callback>& registry, const char* kind, uint32_t id);
    template <typename Callback>
    void reportThrowsOf(Callbacks<Callback>& registry, const char* kind);

    Callbacks<EventCallback> events_;
    Callbacks<TriggerCallback> triggers_;
    Callbacks<RawBufferCallback> raw_buffers_;
};

}  // namespace quorvix
