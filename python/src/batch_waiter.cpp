#include "batch_waiter.h"

#include <quorvix/driver/camera/base/event_batch_slot.h>
#include <quorvix/driver/camera/base/i_camera.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <utility>

#include <pthread.h>

namespace quorvix::python {

namespace {

// The thread is born with the signals that Python handles blocked: sent to the
// process, they then reach a thread that runs the handler at once, not one
// that sleeps in a wait.
std::thread withoutSignals(std::function<void()> body) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct Restore {
        sigset_t* mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&previous};
    return std::thread(std::move(body));
}

}  // namespace

BatchWaiter::~BatchWaiter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BatchWaiter::ask(std::shared_ptr<ICamera> camera) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_ || ready_ || asked_) return;
        if (behind_ready_) {
            batch_.swap(behind_);
            behind_.clear();
            outcome_ = behind_answer_ ? Outcome::kBatch : Outcome::kFalse;
            behind_ready_ = false;
            ready_ = true;
        } else if (none_queued_) {
            batch_.clear();
            outcome_ = Outcome::kNoneQueued;
            ready_ = true;
        } else {
            // A camera that Python only stops or sets up costs no thread.
            if (!thread_.joinable()) thread_ = withoutSignals([this] { run(); });
            asked_ = std::move(camera);
        }
    }
    changed_.notify_all();
}

bool BatchWaiter::take(std::vector<Event2D>& out, Outcome& outcome, std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, slice, [this] { return ready_; })) return false;
    out.swap(batch_);
    batch_.clear();
    outcome = outcome_;
    ready_ = false;
    return true;
}

void BatchWaiter::giveBack(std::vector<Event2D>&& storage) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (storage.capacity() > spare_.capacity()) spare_.swap(storage);
}

bool BatchWaiter::holdsCamera() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_ != nullptr || waiting_;
}

void BatchWaiter::stopAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_asked_ = true;
}

void BatchWaiter::started() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_asked_ = false;
    none_queued_ = false;
    // What a wait found before this start is of the stream before it, and the
    // start emptied the library's queues: nothing of it is handed out.
    ready_ = false;
    batch_.clear();
    behind_ready_ = false;
    behind_.clear();
    ++period_;
}

bool BatchWaiter::everStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return period_ > 0;
}

bool BatchWaiter::noneQueuedBehind(ICamera& camera, std::vector<Event2D>& next, bool& answer) {
    // After a stop the library answers an empty batch at once for an empty
    // queue, and also for an empty batch queued (a run of empty spans). The
    // queue holds at most kMaxQueuedBatches: that many empty answers more show
    // that it is empty. Runs of empty spans give one batch each, so a batch
    // with events, if any, comes at the first look.
    for (size_t looks = 0; looks < EventBatchSlot::kMaxQueuedBatches; ++looks) {
        answer = camera.getNextBatch(next);
        if (!answer || !next.empty()) return false;
    }
    return true;
}

void BatchWaiter::run() {
    std::vector<Event2D> batch;
    std::vector<Event2D> next;
    for (;;) {
        std::shared_ptr<ICamera> camera;
        bool after_stop = false;
        uint64_t period = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return ending_ || asked_; });
            if (ending_) return;
            camera = std::move(asked_);
            waiting_ = true;
            period = period_;
            // The camera fills its later batches in what it is handed: storage that has held a batch.
            if (batch.capacity() < spare_.capacity()) batch.swap(spare_);
        }
        const bool answer = camera->getNextBatch(batch);
        Outcome outcome = answer ? Outcome::kBatch : Outcome::kFalse;
        bool found_behind = false;
        bool behind_answer = false;
        if (answer && batch.empty()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                after_stop = stop_asked_ && period == period_;
            }
            if (after_stop) {
                if (noneQueuedBehind(*camera, next, behind_answer)) {
                    outcome = Outcome::kNoneQueued;
                } else {
                    found_behind = true;
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (period != period_ && (outcome != Outcome::kBatch || batch.empty())) {
                // A start came meanwhile: the finding is of the stream before it. Asked
                // again, for the waiting caller if any, else for the next ask.
                waiting_ = false;
                if (!ending_) asked_ = std::move(camera);
                continue;
            }
            if (outcome == Outcome::kNoneQueued) none_queued_ = true;
            if (found_behind) {
                behind_.swap(next);
                behind_answer_ = behind_answer;
                behind_ready_ = true;
            }
            batch_.swap(batch);
            outcome_ = outcome;
            waiting_ = false;  // before the share goes: holdsCamera() never answers for a share that is gone
            ready_ = true;
        }
        changed_.notify_all();
        camera.reset();  // may be the last share: the camera is then closed here, not in the binding
    }
}

}  // namespace quorvix::python
