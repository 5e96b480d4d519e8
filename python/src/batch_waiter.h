#pragma once

// Waits for one camera's next batch on a thread of its own, so that the Python
// thread that asked can wait in short slices and see its signals (Ctrl-C)
// between them. A batch completed after the asker gave up is kept for the next
// ask, so none is lost by the way Python waits. Shared by the binding and its
// thread; takes no interpreter lock.
#include <quorvix/base/define/event_types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    BatchWaiter();
    ~BatchWaiter();  // ends and joins the thread; a wait in progress must have been woken (close)
    BatchWaiter(const BatchWaiter&) = delete;
    BatchWaiter& operator=(const BatchWaiter&) = delete;

    // Starts a wait for the camera's next batch unless one runs or a batch is kept.
    void ask(std::shared_ptr<ICamera> camera);
    // Waits up to `slice`; true with the batch (and getNextBatch's answer) once one is there.
    bool take(std::vector<Event2D>& out, bool& answer, std::chrono::milliseconds slice);
    // Hands a taken batch's storage back for a later wait, so that the camera reuses it.
    void giveBack(std::vector<Event2D>&& storage);
    // True while a wait that was asked for holds its share of the camera.
    bool holdsCamera();
    // A batching mode was chosen: from then on a false answer means that no batch can come.
    void chooseBatching() { batching_chosen_.store(true); }
    bool batchingChosen() const { return batching_chosen_.load(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<ICamera> asked_;  // the library's share, handed to the thread, which holds it while it waits
    bool waiting_ = false;
    bool ready_ = false;
    bool answer_ = false;
    bool ending_ = false;
    std::vector<Event2D> batch_;
    std::vector<Event2D> spare_;  // storage given back, for the thread's next wait
    std::atomic<bool> batching_chosen_{false};
    std::thread thread_;
};

}  // namespace quorvix::python
