#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/pipeline/data_pipeline.h>

#include <chrono>
#include <exception>
#include <unordered_map>

namespace quorvix {

namespace {
constexpr auto kQueueWait = std::chrono::milliseconds(100);
thread_local const DataPipeline* t_current_pipeline = nullptr;
}  // namespace

DataPipeline::DataPipeline(const std::string& name) : name_(name) {}

DataPipeline::~DataPipeline() { stop(); }

void DataPipeline::assignWhileStopped(const char* operation, const char* refusal,
                                      const std::function<void()>& assign) {
    if (refusedOnOwnThread(operation)) return;
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (running_.load() == 1) {
        Logger::Instance().warn(__FILE__, __LINE__, "%s", refusal);
        return;
    }
    assign();
}

void DataPipeline::setSource(std::unique_ptr<DataTransfer> source) {
    assignWhileStopped("setSource", "Cannot set source while pipeline is running",
                       [&] { source_ = std::move(source); });
}

void DataPipeline::setDecoder(std::unique_ptr<Decoder> decoder) {
    assignWhileStopped("setDecoder", "Cannot set decoder while pipeline is running", [&] {
        decoder_ = std::move(decoder);
        if (decoder_) {
            decoder_->event_callback_ = [this](Event2D* first, Event2D* last) {
                dispatch(events_, Registry::kEvents, "event", first, last);
            };
            decoder_->trigger_callback_ = [this](const EventTriggerIn& trigger) {
                dispatch(triggers_, Registry::kTriggers, "trigger", trigger);
            };
        }
    });
}

void DataPipeline::setStreamEndCallback(StreamEndCallback callback) {
    assignWhileStopped("setStreamEndCallback", "Cannot set stream end callback while pipeline is running",
                       [&] { stream_end_callback_ = std::move(callback); });
}

const DataPipeline* DataPipeline::current() { return t_current_pipeline; }

void DataPipeline::dispose(std::unique_ptr<DataPipeline> pipeline) {
    if (!pipeline || !pipeline->onProcessingThread()) return;  // the destructor stops it
    DataPipeline* self = pipeline.release();
    self->running_.exchange(0);
    // Deliveries end here; the transfer thread never waits for this one.
    if (self->source_) self->source_->stop();
    self->disposed_ = true;
}

bool DataPipeline::onProcessingThread() const {
    return processing_thread_id_.load() == std::this_thread::get_id();
}

bool DataPipeline::refusedOnOwnThread(const char* operation) const {
    if (!onProcessingThread()) return false;
    // The owner may be stopping: waiting for it here would never end, and
    // replacing what the thread runs would pull it from under itself.
    Logger::Instance().error(__FILE__, __LINE__, "Pipeline %s: %s from its own callback is refused", name_.c_str(),
                             operation);
    return true;
}

bool DataPipeline::refusedInCallback(Registry registry, const char* operation) const {
    if (!onProcessingThread() || dispatching_ != registry) return false;
    Logger::Instance().error(__FILE__, __LINE__, "Pipeline %s: %s from a callback of the same registry is refused",
                             name_.c_str(), operation);
    return true;
}

bool DataPipeline::start() {
    if (refusedOnOwnThread("start")) return false;
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (running_.load() == 1) {
        Logger::Instance().warn(__FILE__, __LINE__, "Pipeline %s is already running", name_.c_str());
        return true;
    }
    if (!source_) {
        Logger::Instance().error(__FILE__, __LINE__, "Pipeline %s has no source", name_.c_str());
        return false;
    }
    if (!decoder_) {
        Logger::Instance().error(__FILE__, __LINE__, "Pipeline %s has no decoder", name_.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        buffer_queue_.clear();
    }
    late_buffers_.store(0);
    late_bytes_.store(0);
    running_.exchange(1);
    source_->setNewBufferCallback([this](BufferPtr buffer) { onSourceData(std::move(buffer)); });
    source_->setStreamEndCallback([this] { onSourceEnded(); });
    processing_thread_ = std::thread(&DataPipeline::processingLoop, this);
    processing_thread_id_.store(processing_thread_.get_id());
    if (source_->start()) return true;
    // The source is idle again; so is the pipeline, with nothing to report.
    running_.exchange(0);
    queue_cv_.notify_all();
    processing_thread_.join();
    processing_thread_id_.store(std::thread::id());
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        buffer_queue_.clear();
    }
    late_buffers_.store(0);
    late_bytes_.store(0);
    return false;
}

void DataPipeline::stop() {
    // Joining itself would end the process; the owner has to stop it.
    if (refusedOnOwnThread("stop")) return;
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    bool consumer_waited = false;
    {
        // Taken with the queue as it stands: whether what is queued waits behind a busy consumer.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (running_.exchange(0) != 1) return;
        consumer_waited = consumer_waiting_;
    }
    if (source_) source_->stop();
    queue_cv_.notify_all();
    if (processing_thread_.joinable()) processing_thread_.join();
    processing_thread_id_.store(std::thread::id());
    reportThrows();
    dropBacklog(consumer_waited);
}

void DataPipeline::dropBacklog(bool consumer_waited) {
    std::deque<BufferPtr> queued;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queued.swap(buffer_queue_);
    }
    // Those the source handed over while it stopped, then those still queued.
    size_t buffers = static_cast<size_t>(late_buffers_.exchange(0));
    uint64_t bytes = late_bytes_.exchange(0);
    size_t queued_buffers = 0;
    for (const BufferPtr& buffer : queued) {
        if (!buffer) continue;
        ++queued_buffers;
        bytes += buffer->size();
    }
    buffers += queued_buffers;
    // A consumer that was waiting had not yet woken for the last hand-overs: the
    // stream's tail, as what the transfers held. Behind a busy one they are a
    // backlog, which a slow callback makes as large as half the stream.
    const bool backlog = queued_buffers > 0 && !consumer_waited;
    if (backlog) {
        Logger::Instance().warn(__FILE__, __LINE__, "Pipeline %s: stop left %llu bytes in %zu buffers undecoded",
                                name_.c_str(), static_cast<unsigned long long>(bytes), buffers);
    } else if (buffers > 0) {
        Logger::Instance().info(__FILE__, __LINE__,
                                "Pipeline %s: stop left %llu bytes in %zu buffers undecoded, the stream's tail",
                                name_.c_str(), static_cast<unsigned long long>(bytes), buffers);
    }
    // Back to the source's pool, which then lets go of what it made beyond its first count.
    queued.clear();
    if (source_) source_->releaseSpareBuffers();
}

void DataPipeline::onSourceData(BufferPtr buffer) {
    {
        // Under the queue's lock, so that each buffer is either queued or late, as stop saw it.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (running_.load() == 1) {
            buffer_queue_.push_back(std::move(buffer));
        } else {
            // A stop under way: the source's last completions and what its cancelled
            // transfers held. Not decoded, so counted for the stop's line.
            if (buffer && !buffer->empty()) {
                late_bytes_.fetch_add(buffer->size());
                late_buffers_.fetch_add(1);
            }
            return;
        }
    }
    queue_cv_.notify_one();
}

void DataPipeline::onSourceEnded() {
    if (running_.load() != 1) return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        buffer_queue_.push_back(nullptr);
    }
    queue_cv_.notify_one();
}

void DataPipeline::processingLoop() {
    t_current_pipeline = this;
    while (running_.load() == 1) {
        BufferPtr buffer;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            // Seen by stop only while the wait has released the lock, that is with the queue empty.
            consumer_waiting_ = true;
            queue_cv_.wait_for(lock, kQueueWait, [this] { return !buffer_queue_.empty() || running_.load() != 1; });
            consumer_waiting_ = false;
            if (buffer_queue_.empty()) continue;
            buffer = std::move(buffer_queue_.front());
            buffer_queue_.pop_front();
        }
        if (buffer && buffer->empty()) continue;
        // Callbacks are guarded one by one; this catches what the decoder or the stream end throws.
        try {
            if (!buffer) {
                if (stream_end_callback_) stream_end_callback_();
            } else {
                dispatch(raw_buffers_, Registry::kRawBuffers, "raw-buffer", *buffer);
                if (decoder_) decoder_->decode(*buffer);
            }
        } catch (const std::exception& e) {
            Logger::Instance().error(__FILE__, __LINE__, "Pipeline %s: exception in processing: %s", name_.c_str(),
                                     e.what());
        } catch (...) {
            // A forced unwind (a thread being ended) is no C++ exception and has no exception_ptr: it passes.
            if (!std::current_exception()) throw;
            Logger::Instance().error(__FILE__, __LINE__, "Pipeline %s: exception in processing: %s", name_.c_str(),
                                     "unknown exception");
        }
    }
    t_current_pipeline = nullptr;
    if (disposed_) {
        // Nobody else holds this pipeline any more (dispose).
        processing_thread_.detach();
        processing_thread_id_.store(std::thread::id());
        delete this;
    }
}

namespace {
// Marks the registry whose callbacks the processing thread is running, for the re-entry guards.
template <typename Registry>
class DispatchMark {
public:
    DispatchMark(Registry& slot, Registry value) : slot_(slot) { slot_ = value; }
    ~DispatchMark() { slot_ = Registry::kNone; }

private:
    Registry& slot_;
};
}  // namespace

void DataPipeline::noteThrow(const char* kind, uint32_t id, uint64_t& throws, const char* what) const {
    if (throws++ > 0) return;
    Logger::Instance().error(__FILE__, __LINE__,
                             "Pipeline %s: %s callback %u threw: %s (further throws are counted until stop)",
                             name_.c_str(), kind, id, what);
}

// A callback must not throw; when one does, only that call is lost.
template <typename Call>
void DataPipeline::callGuarded(const char* kind, uint32_t id, uint64_t& throws, const Call& call) const {
    try {
        call();
    } catch (const std::exception& e) {
        noteThrow(kind, id, throws, e.what());
    } catch (...) {
        // A forced unwind (a thread being ended) is no C++ exception and has no exception_ptr: it passes.
        if (!std::current_exception()) throw;
        noteThrow(kind, id, throws, "unknown exception");
    }
}

namespace {
// Ends a call for the unregisters that wait for it, also when a thread
// cancellation unwinds through the call.
template <typename Registry>
struct CallEnd {
    Registry& registry;
    std::atomic<std::thread::id>& caller;
    ~CallEnd() {
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            caller.store(std::thread::id());
        }
        registry.call_ended.notify_all();
    }
};
}  // namespace

// Each call first asks whether stop came meanwhile (or a callback disposed of
// the pipeline, whose other callbacks' owners may be gone): the decoder still
// finishes the buffer, but no further callback waits for it. No lock is held
// while a callback runs: a callback may register on another pipeline whose
// own callback registers here.
template <typename Callback, typename... Args>
void DataPipeline::dispatch(Callbacks<Callback>& registry, Registry which, const char* kind, const Args&... args) {
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (registry.changed) {
            registry.retired.swap(registry.calling);
            registry.calling.clear();
            for (const auto& entry : registry.entries) registry.calling.emplace_back(entry.first, entry.second);
            registry.changed = false;
        }
    }
    // A callback whose unregister did not wait for its call is let go of here, on this thread.
    registry.retired.clear();
    DispatchMark<Registry> mark(dispatching_, which);
    const std::thread::id self = std::this_thread::get_id();
    for (auto& item : registry.calling) {
        if (running_.load(std::memory_order_relaxed) != 1) return;
        auto& entry = *item.second;
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            if (entry.removed) continue;
            entry.caller.store(self);
        }
        CallEnd<Callbacks<Callback>> end{registry, entry.caller};
        if (entry.callback) callGuarded(kind, item.first, entry.throws, [&] { entry.callback(args...); });
    }
}

template <typename Callback>
void DataPipeline::reportThrowsOf(Callbacks<Callback>& registry, const char* kind) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto& entry : registry.entries) {
        if (entry.second->throws > 1) {
            Logger::Instance().error(__FILE__, __LINE__, "Pipeline %s: %s callback %u threw %llu more times",
                                     name_.c_str(), kind, entry.first,
                                     static_cast<unsigned long long>(entry.second->throws - 1));
        }
        entry.second->throws = 0;
    }
}

void DataPipeline::reportThrows() {
    reportThrowsOf(events_, "event");
    reportThrowsOf(triggers_, "trigger");
    reportThrowsOf(raw_buffers_, "raw-buffer");
}

namespace {

// The unregisters that wait for a call in progress, of every pipeline: the
// waiting thread and the calling thread of the call it waits for. Two
// callbacks on two pipelines' threads that unregister each other would wait
// for ever; the second to ask sees the cycle and does not wait.
struct UnregisterWaits {
    std::mutex mutex;
    std::unordered_map<std::thread::id, std::shared_ptr<const std::atomic<std::thread::id>>> waiting;
};

UnregisterWaits& unregisterWaits() {
    static auto* waits = new UnregisterWaits();  // pipelines may be stopped during exit
    return *waits;
}

// Notes that this thread waits for the call whose caller is `call`; false,
// and nothing noted, when that caller waits, through other unregisters, for this thread.
bool beginWait(std::shared_ptr<const std::atomic<std::thread::id>> call) {
    UnregisterWaits& waits = unregisterWaits();
    std::lock_guard<std::mutex> lock(waits.mutex);
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id thread = call->load();
    for (size_t hops = 0; hops <= waits.waiting.size() && thread != std::thread::id(); ++hops) {
        if (thread == self) return false;
        const auto next = waits.waiting.find(thread);
        if (next == waits.waiting.end()) break;
        thread = next->second->load();
    }
    waits.waiting[self] = std::move(call);
    return true;
}

void endWait() {
    UnregisterWaits& waits = unregisterWaits();
    std::lock_guard<std::mutex> lock(waits.mutex);
    waits.waiting.erase(std::this_thread::get_id());
}

}  // namespace

template <typename Callback>
bool DataPipeline::removeCallback(Callbacks<Callback>& registry, const char* kind, uint32_t id) {
    typename Callbacks<Callback>::EntryPtr entry;
    Callback released;  // destroyed once the mutex is released
    uint64_t further = 0;
    {
        std::unique_lock<std::mutex> lock(registry.mutex);
        const auto found = registry.entries.find(id);
        if (found == registry.entries.end()) return false;
        entry = std::move(found->second);
        registry.entries.erase(found);
        registry.changed = true;
        entry->removed = true;
        const auto idle = [&] { return entry->caller.load() == std::thread::id(); };
        // On the processing thread itself no call of this registry is in progress.
        if (!idle() && !onProcessingThread()) {
            if (beginWait(std::shared_ptr<const std::atomic<std::thread::id>>(entry, &entry->caller))) {
                registry.call_ended.wait(lock, idle);
                endWait();
            } else {
                Logger::Instance().warn(__FILE__, __LINE__,
                                        "Pipeline %s: %s callback %u unregistered during its call, which waits "
                                        "for this thread; it is released once that call returns",
                                        name_.c_str(), kind, id);
            }
        }
        if (idle()) {
            further = entry->throws > 1 ? entry->throws - 1 : 0;
            released = std::move(entry->callback);
        }
    }
    if (further > 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Pipeline %s: %s callback %u threw %llu more times",
                                 name_.c_str(), kind, id, static_cast<unsigned long long>(further));
    }
    return true;
}

uint32_t DataPipeline::registerEventCallback(EventCallback callback) {
    if (refusedInCallback(Registry::kEvents, "registering an event callback")) return kNoCallbackId;
    return events_.add(std::move(callback));
}

uint32_t DataPipeline::registerTriggerCallback(TriggerCallback callback) {
    if (refusedInCallback(Registry::kTriggers, "registering a trigger callback")) return kNoCallbackId;
    return triggers_.add(std::move(callback));
}

uint32_t DataPipeline::registerRawBufferCallback(RawBufferCallback callback) {
    if (refusedInCallback(Registry::kRawBuffers, "registering a raw-buffer callback")) return kNoCallbackId;
    return raw_buffers_.add(std::move(callback));
}

bool DataPipeline::unregisterEventCallback(uint32_t id) {
    if (refusedInCallback(Registry::kEvents, "unregistering an event callback")) return false;
    return removeCallback(events_, "event", id);
}

bool DataPipeline::unregisterTriggerCallback(uint32_t id) {
    if (refusedInCallback(Registry::kTriggers, "unregistering a trigger callback")) return false;
    return removeCallback(triggers_, "trigger", id);
}

bool DataPipeline::unregisterRawBufferCallback(uint32_t id) {
    if (refusedInCallback(Registry::kRawBuffers, "unregistering a raw-buffer callback")) return false;
    return removeCallback(raw_buffers_, "raw-buffer", id);
}

}  // namespace quorvix
