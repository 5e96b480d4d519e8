#pragma once

// A test's thread, joined on every way out of its scope: a failed ASSERT
// returns early, and a std::thread still joinable then ends the whole test
// program. Leaving early, it first runs its stop action (clear a flag, stop a
// camera), which ends the thread's loop. Owned by the test body that makes it.
#include <functional>
#include <thread>
#include <utility>

namespace quorvix::test {

class JoinedThread {
public:
    template <typename Fn>
    explicit JoinedThread(Fn&& fn, std::function<void()> stop) : stop_(std::move(stop)), thread_(std::forward<Fn>(fn)) {}
    ~JoinedThread() {
        if (!thread_.joinable()) return;
        stop_();
        thread_.join();
    }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    // The ordinary way out, once the test has ended the thread's loop itself.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::function<void()> stop_;
    std::thread thread_;
};

}  // namespace quorvix::test
