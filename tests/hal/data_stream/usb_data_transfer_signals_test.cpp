// Signals with handlers reaching the threads of a streaming process: libusb
// answers an event-handling wait that one interrupts with
// LIBUSB_ERROR_INTERRUPTED, and the stream must go on through it.
#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include "hal/data_stream/usb_stream_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using test::contains;
using test::firstCounterMismatch;
using test::LogCapture;

std::atomic<uint64_t> g_handled{0};
void onSignal(int) { g_handled.fetch_add(1, std::memory_order_relaxed); }

// SIGUSR1 with a handler (SA_RESTART, which poll ignores) for the test's
// life, sent over and over to every thread of the process but its own.
class SignalStorm {
public:
    SignalStorm() {
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
        thread_ = std::thread([this] { run(); });
    }
    ~SignalStorm() {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
    }

private:
    void run() {
        const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        while (!stop_) {
            DIR* tasks = opendir("/proc/self/task");
            if (tasks == nullptr) return;
            while (const dirent* entry = readdir(tasks)) {
                const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
                if (tid > 0 && tid != self) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
            }
            closedir(tasks);
            std::this_thread::sleep_for(300us);
        }
    }

    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class UsbDataTransferSignalsTest : public test::StreamTest {};

// Every byte once and in order while signals keep interrupting the transfer
// thread's waits, and a stop in the middle of them still releases every transfer.
TEST_F(UsbDataTransferSignalsTest, StreamGoesOnThroughInterruptedWaits) {
    auto source = makeSource(64 * 1024);
    LogCapture log;
    source->start();
    const uint64_t interrupted_before = sim::eventHandlingInterruptions();
    uint64_t produced = 0;
    {
        SignalStorm storm;
        {
            auto generator = data_->startGenerator(sim::counterSource(0), 8e6, 4096);
            // Enough interrupted waits to have shown the fault; the time bound is a hang guard.
            const auto guard = std::chrono::steady_clock::now() + 30s;
            while ((sim::eventHandlingInterruptions() - interrupted_before < 200 || sink_.size() < (1u << 20)) &&
                   source->running() && std::chrono::steady_clock::now() < guard) {
                std::this_thread::sleep_for(10ms);
            }
            generator->stop();
            produced = generator->bytesProduced();
        }
        ASSERT_TRUE(source->running()) << "a signal ended the stream";
        // The last bytes arrive with the partly filled transfer's timeout.
        ASSERT_TRUE(sink_.waitBytes(produced));
        source->stop();
    }
    EXPECT_GE(sim::eventHandlingInterruptions() - interrupted_before, 200u);
    EXPECT_GT(g_handled.load(), 0u);
    const std::vector<uint8_t> bytes = sink_.bytes();
    EXPECT_EQ(bytes.size(), produced);
    EXPECT_EQ(data_->stats().bytes_transferred, produced);
    EXPECT_EQ(firstCounterMismatch(bytes), -1);
    EXPECT_EQ(sim::counters().transfers_in_flight, 0);
    const std::string lines = log.stop();
    EXPECT_FALSE(contains(lines, "Error in handle events")) << lines;
    EXPECT_FALSE(contains(lines, "USB transfer error")) << lines;
    EXPECT_FALSE(contains(lines, "left allocated")) << lines;
}

}  // namespace
}  // namespace quorvix
