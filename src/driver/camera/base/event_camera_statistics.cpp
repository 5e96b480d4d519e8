// Statistics of the streaming camera: the bytes and events the decoder counted,
// reported about once a second on the statistics thread and once more, the
// last report, on the thread that ended the stream.
#include <quorvix/base/logging/logger.h>
#include <quorvix/driver/camera/base/event_camera.h>

#include <chrono>
#include <exception>
#include <utility>

namespace quorvix {

namespace {

constexpr auto kStatisticsPeriod = std::chrono::seconds(1);

// A throwing statistics callback is logged and survived.
void invokeStatistics(const ICamera::StatisticsCallback& callback, const EvCameraStatisticInfo& info) {
    try {
        callback(info);
    } catch (const std::exception& e) {
        Logger::Instance().error(__FILE__, __LINE__, "Statistics callback failed: %s", e.what());
    } catch (...) {
        // A forced unwind (a thread being ended) is no C++ exception and has no exception_ptr: it passes.
        if (!std::current_exception()) throw;
        Logger::Instance().error(__FILE__, __LINE__, "Statistics callback failed: %s", "unknown exception");
    }
}

}  // namespace

struct EventCamera::StatisticsState {
    DecodeCounters counters;
    // Guards the callback and the report bookkeeping below; released while a callback runs.
    std::mutex mutex;
    std::condition_variable report_cv;
    std::shared_ptr<const StatisticsCallback> callback;
    bool reporting = false;
    std::thread::id reporter;
    // Setters waiting for the report in progress: no new report starts before them.
    int setters_waiting = 0;
    // The thread's wait between reports, which stop cuts short.
    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    bool stopping = false;
    std::atomic<std::thread::id> thread_id{};
};

std::shared_ptr<EventCamera::StatisticsState> EventCamera::newStatisticsState() {
    return std::make_shared<StatisticsState>();
}

bool EventCamera::onStatisticsThread() const { return statistics_->thread_id.load() == std::this_thread::get_id(); }

void EventCamera::setStatisticsCallback(StatisticsCallback callback) {
    if (refusedOnOwnThread("setStatisticsCallback")) return;
    std::shared_ptr<const StatisticsCallback> replacement;
    if (callback) replacement = std::make_shared<const StatisticsCallback>(std::move(callback));
    StatisticsState& state = *statistics_;
    std::unique_lock<std::mutex> lock(state.mutex);
    // Inside the last report on this very thread the call in progress is the caller's own.
    if (!(state.reporting && state.reporter == std::this_thread::get_id())) {
        ++state.setters_waiting;
        state.report_cv.wait(lock, [&] { return !state.reporting; });
        --state.setters_waiting;
    }
    std::swap(state.callback, replacement);
    lock.unlock();
    state.report_cv.notify_all();
    // The old callback goes here, outside the lock: whatever it holds may run code on release.
}

void EventCamera::attachStatisticsCounters(Decoder& decoder) {
    statistics_->counters.bytes.store(0);
    statistics_->counters.events.store(0);
    decoder.counters_.store(&statistics_->counters);
}

void EventCamera::resetStatisticsCounters() {
    statistics_->counters.bytes.store(0);
    statistics_->counters.events.store(0);
}

void EventCamera::startStatisticsThread() {
    {
        std::lock_guard<std::mutex> lock(statistics_->wait_mutex);
        statistics_->stopping = false;
    }
    statistics_thread_ = std::thread(&EventCamera::statisticLoop, statistics_);
}

void EventCamera::endStatisticsThread(OwnThread own) {
    {
        std::lock_guard<std::mutex> lock(statistics_->wait_mutex);
        statistics_->stopping = true;
    }
    statistics_->wait_cv.notify_all();
    if (!statistics_thread_.joinable()) return;
    if (own == OwnThread::kStatistics) {
        // Its callback is running this: it returns to a state it shares and ends.
        statistics_thread_.detach();
    } else {
        statistics_thread_.join();
    }
    statistics_->thread_id.store(std::thread::id());
}

void EventCamera::takeLastReport(LastReport& last) {
    std::lock_guard<std::mutex> lock(statistics_->mutex);
    if (!statistics_->callback) return;
    last.bytes = statistics_->counters.bytes.exchange(0);
    last.events = statistics_->counters.events.exchange(0);
    last.due = last.bytes != 0 || last.events != 0;
}

void EventCamera::statisticLoop(std::shared_ptr<StatisticsState> state) {
    state->thread_id.store(std::this_thread::get_id());
    auto next = std::chrono::steady_clock::now() + kStatisticsPeriod;
    std::unique_lock<std::mutex> wait(state->wait_mutex);
    while (!state->wait_cv.wait_until(wait, next, [&] { return state->stopping; })) {
        wait.unlock();
        reportStatistics(*state);
        wait.lock();
        // Late (a slow callback, a busy host): the period starts again from now, with no burst to catch up.
        const auto now = std::chrono::steady_clock::now();
        next += kStatisticsPeriod;
        if (next <= now) next = now + kStatisticsPeriod;
    }
}

void EventCamera::reportStatistics(StatisticsState& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    // Never waits, for another report or a setter: a stop may be joining this
    // thread while that report's callback calls the camera. The counts wait instead.
    if (state.reporting || state.setters_waiting > 0 || !state.callback) return;
    const uint64_t bytes = state.counters.bytes.exchange(0);
    const uint64_t events = state.counters.events.exchange(0);
    state.reporting = true;
    state.reporter = std::this_thread::get_id();
    callStatistics(state, lock, EvCameraStatisticInfo(bytes, events));
}

void EventCamera::deliverLastReport(const LastReport& last) {
    if (!last.due) return;
    StatisticsState& state = *statistics_;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.reporting && state.reporter == std::this_thread::get_id()) {
        // A stop inside this thread's own last report: the outer call still marks the report as running.
        const std::shared_ptr<const StatisticsCallback> callback = state.callback;
        lock.unlock();
        if (callback) invokeStatistics(*callback, EvCameraStatisticInfo(last.bytes, last.events));
        return;
    }
    state.report_cv.wait(lock, [&] { return !state.reporting && state.setters_waiting == 0; });
    if (!state.callback) return;
    state.reporting = true;
    state.reporter = std::this_thread::get_id();
    callStatistics(state, lock, EvCameraStatisticInfo(last.bytes, last.events));
}

void EventCamera::callStatistics(StatisticsState& state, std::unique_lock<std::mutex>& lock,
                                 const EvCameraStatisticInfo& info) {
    const std::shared_ptr<const StatisticsCallback> callback = state.callback;
    lock.unlock();
    invokeStatistics(*callback, info);
    lock.lock();
    state.reporting = false;
    state.reporter = std::thread::id();
    lock.unlock();
    state.report_cv.notify_all();
}

}  // namespace quorvix
