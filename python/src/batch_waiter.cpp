#include "batch_waiter.h"

#include <quorvix/driver/camera/base/i_camera.h>

#include <csignal>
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

BatchWaiter::BatchWaiter() : thread_(withoutSignals([this] { run(); })) {}

BatchWaiter::~BatchWaiter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BatchWaiter::ask(std::shared_ptr<ICamera> camera) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_ || ready_ || asked_) return;
        asked_ = std::move(camera);
    }
    changed_.notify_all();
}

bool BatchWaiter::take(std::vector<Event2D>& out, bool& answer, std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, slice, [this] { return ready_; })) return false;
    out.swap(batch_);
    batch_.clear();
    answer = answer_;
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

void BatchWaiter::run() {
    std::vector<Event2D> batch;
    for (;;) {
        std::shared_ptr<ICamera> camera;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return ending_ || asked_; });
            if (ending_) return;
            camera = std::move(asked_);
            waiting_ = true;
            // The camera fills its later batches in what it is handed: storage that has held a batch.
            if (batch.capacity() < spare_.capacity()) batch.swap(spare_);
        }
        const bool answer = camera->getNextBatch(batch);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch_.swap(batch);
            answer_ = answer;
            waiting_ = false;  // before the share goes: holdsCamera() never answers for a share that is gone
            ready_ = true;
        }
        changed_.notify_all();
        camera.reset();  // may be the last share: the camera is then closed here, not in the binding
    }
}

}  // namespace quorvix::python
