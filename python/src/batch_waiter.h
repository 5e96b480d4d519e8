#pragma once

// Waits for one camera's next batch on a thread of its own, so that the Python
// thread that asked can wait in short slices and see its signals (Ctrl-C)
// between them. A batch completed after the asker gave up is kept for the next
// ask, so none is lost by the way Python waits. Also tells, after a stop, when
// the batches queued before it are all taken. Shared by the binding and its
// thread; takes no interpreter lock.
#include <quorvix/base/define/event_types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvix {
class ICamera;
}  // namespace quorvix

namespace quorvix::python {

class BatchWaiter {
public:
    // What a wait found.
    enum class Outcome {
        kBatch,       // getNextBatch answered true: a batch, or an empty one
        kFalse,       // getNextBatch answered false: batching off, or the stream ended
        kNoneQueued,  // stopped, and the batches queued before the stop are all taken
    };

    BatchWaiter() = default;
    ~BatchWaiter();  // ends and joins the thread; a wait in progress must have been woken (close)
    BatchWaiter(const BatchWaiter&) = delete;
    BatchWaiter& operator=(const BatchWaiter&) = delete;

    // Starts a wait for the camera's next batch unless one runs or a batch is kept.
    void ask(std::shared_ptr<ICamera> camera);
    // Waits up to `slice`; true with the batch and what the wait found once it is there.
    bool take(std::vector<Event2D>& out, Outcome& outcome, std::chrono::milliseconds slice);
    // Hands a taken batch's storage back for a later wait, so that the camera reuses it.
    void giveBack(std::vector<Event2D>&& storage);
    // True while a wait that was asked for holds its share of the camera.
    bool holdsCamera();
    // A batching mode was chosen: from then on a false answer means that no batch can come.
    void chooseBatching() { batching_chosen_.store(true); }
    bool batchingChosen() const { return batching_chosen_.load(); }
    // Python asked the camera to stop, before the library's stop: an empty
    // answer from then on may mean that nothing is queued any more.
    void stopAsked();
    // The camera streams again: batches come as before.
    void started();
    // False until the first start: with a batching mode chosen, no batch can come before it.
    bool everStarted();

private:
    void run();
    // The library answered an empty batch after a stop: true when nothing is
    // queued behind it; otherwise the next batch with events goes to `next`.
    bool noneQueuedBehind(ICamera& camera, std::vector<Event2D>& next, bool& answer);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<ICamera> asked_;  // the library's share, handed to the thread, which holds it while it waits
    bool waiting_ = false;
    bool ready_ = false;
    Outcome outcome_ = Outcome::kBatch;
    bool ending_ = false;
    std::vector<Event2D> batch_;
    std::vector<Event2D> spare_;  // storage given back, for the thread's next wait
    // After a stop: a batch found behind an empty one, handed out at the next ask.
    std::vector<Event2D> behind_;
    bool behind_ready_ = false;
    bool behind_answer_ = false;
    bool stop_asked_ = false;
    bool none_queued_ = false;  // since the stop; every ask answers at once
    uint64_t period_ = 0;       // counts the starts: a finding of an earlier period is not kept
    std::atomic<bool> batching_chosen_{false};
    std::thread thread_;  // started by the first ask
};

}  // namespace quorvix::python
