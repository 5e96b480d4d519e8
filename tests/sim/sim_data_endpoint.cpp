// The data IN endpoints of the simulated camera: the stream the device sends,
// and the engine that serves asynchronous transfers from it with libusb's
// rules (submission-ordered filling, deadlines, cancellation, one event
// handler per context, callbacks only inside event handling).
#include "sim/sim_data_endpoint.h"

#include "sim/sim_state.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quorvix::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::recursive_mutex>;

// libusb gives up waiting for events after this long and lets the caller look again.
constexpr auto kEventWaitLimit = std::chrono::seconds(60);

// What usbfs charges a transfer against its limit: the buffer, and about the
// size of its urb and bookkeeping and a scatter-gather entry per 16 KiB.
uint64_t usbfsCharge(int length) {
    // Worked: 16384 bytes cost 16384 + 320 + 32 = 16736; 16385 bytes need two entries, 16385 + 320
    // + 64; a zero-length transfer costs 320.
    const uint64_t bytes = static_cast<uint64_t>(length);
    return bytes + 320 + 32 * ((bytes + 16383) / 16384);
}

// A run of bytes pushed as one piece. pos counts what transfers already took from it, and
// short_end makes the transfer that takes its last byte complete there.
struct Segment {
    std::shared_ptr<const std::vector<uint8_t>> data;  // null for a zero-length packet
    size_t pos = 0;
    bool short_end = false;
};

// Per submitted transfer, from submit until reaped in handleEvents. generation is the device's at
// submit; a replug changes it, and pump then fails the transfer with NO_DEVICE.
struct Flight {
    libusb_context* ctx = nullptr;
    int phys_id = 0;
    int generation = 0;
    uint8_t endpoint = 0;
    bool has_deadline = false;
    Clock::time_point deadline;
    // Bytes so far, and also the offset at which the next take writes into the buffer.
    int received = 0;
    uint64_t charge = 0;  // against the usbfs limit until reaped, as the kernel frees it
    bool done = false;  // completed, callback not yet run
    bool orphaned = false;  // its handle was closed: it never completes
};

// Per device and endpoint address. Transfers are filled strictly in queue order: the front one
// takes every byte until it completes.
struct Endpoint {
    std::deque<libusb_transfer*> queue;  // submitted, not completed, oldest first
    std::deque<Segment> live;
    // Sum of the untaken bytes of the live segments; zero-length packets add nothing. dropOverflow
    // keeps it at or below fifo_capacity.
    size_t live_bytes = 0;
    // Segments held until their time, then moved to live by pump.
    std::multimap<Clock::time_point, Segment> scheduled;
    bool paused = false;
    ByteSource on_demand;
    // Token of the generator that installed on_demand, so an older generator's stop() does not
    // remove a newer source.
    uint64_t on_demand_owner = 0;
    bool on_demand_waiting = false;  // the source had nothing last time it was asked
    bool on_demand_fed = false;  // the source says when it has bytes (dataEndpointFed): nobody polls it
    int sync_waiters = 0;  // synchronous reads waiting for bytes
    uint64_t position = 0;  // bytes put into transfers so far
    // Several faults may share a byte; each is used once, lowest byte first.
    std::multimap<uint64_t, int> faults;  // at byte -> transfer status
    // -1 means none; otherwise the next queued transfer completes with this status, once.
    int fail_now_status = -1;
    int submit_error = 0, submit_skip = 0, submit_times = 0;
    int cancel_error = 0, cancel_times = 0;
    size_t fifo_capacity = kDefaultFifoCapacity;
    DataEndpointStats stats;
    std::vector<unsigned> timeouts;
};

// Per libusb context: completions wait in done until a handleEvents pass on that context runs
// their callbacks. passes counts finished passes, so a waiting thread can see one end.
struct ContextEvents {
    std::deque<libusb_transfer*> done;  // completions waiting for their callbacks
    bool handling = false;
    uint64_t passes = 0;
};

// The eventfd that State::notify writes to while this thread waits in poll.
struct PollerFd {
    // Non-blocking, so draining it never blocks; if creation fails, fd is -1 and pollUntil falls
    // back to the condition variable.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~PollerFd() {
        if (fd >= 0) close(fd);
    }
};

// libusb's event handler waits in poll, and a signal with a handler ends poll
// (EINTR) whatever its SA_RESTART: libusb then answers LIBUSB_ERROR_INTERRUPTED.
// This waits as that poll does, the state unlocked; false when a signal ended it.
bool pollUntil(State& s, Clock::time_point until, uint64_t* woken) {
    // One eventfd per thread, kept for the thread's life.
    thread_local PollerFd poller;
    if (poller.fd < 0) {
        s.answer_ready.wait_until(s.mutex, until);
        return true;
    }
    // Rounded up so the wait never ends before until, then capped at 1000 ms, so a pass looks at
    // its state at least once a second.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // Registered before the mutex is released: a notify() between unlock and poll still leaves the
    // counter non-zero, so poll returns at once instead of missing it.
    s.event_pollers.insert(poller.fd);
    s.mutex.unlock();
    pollfd p{poller.fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 1000)));
    const bool interrupted = ready < 0 && errno == EINTR;
    uint64_t count = 0;
    // Reading resets the counter, so the next poll waits again.
    if (ready > 0) (void)!read(poller.fd, &count, sizeof count);
    s.mutex.lock();
    s.event_pollers.erase(poller.fd);
    if (ready > 0) ++*woken;
    return !interrupted;
}

// times 0 disarms, skip passes over that many armed calls first, and a negative times never runs
// out. Worked: skip 1 and times 2 give false, true, true, then false.
bool takeArmed(int& skip, int& times) {
    if (times == 0) return false;
    if (skip > 0) {
        --skip;
        return false;
    }
    if (times > 0) --times;
    return true;
}

class StreamEngine : public TransferEngine {
public:
    // ---- TransferEngine (called with the state locked) ----------------------

    int submit(libusb_transfer* t) override {
        // An unreaped transfer submitted again gets BUSY, a device off the bus NO_DEVICE, and bad
        // arguments INVALID_PARAM with a violation. Past these checks the transfer is charged,
        // queued behind older ones and filled at once from waiting bytes. It may therefore
        // complete before submit returns, but its callback still waits for event handling.
        State& s = state();
        if (flight_.count(t)) return LIBUSB_ERROR_BUSY;
        Phys* phys = s.phys(t->dev_handle->dev->phys_id);
        if (!phys) return LIBUSB_ERROR_NO_DEVICE;
        if (t->type != LIBUSB_TRANSFER_TYPE_BULK) {
            s.violation("asynchronous transfer of a type other than bulk");
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        if (t->length < 0 || (t->length > 0 && !t->buffer) || !t->callback) {
            s.violation("asynchronous transfer with a bad buffer or no callback");
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        int interface_number = -1;
        if (!isDataIn(*phys, t->endpoint, &interface_number)) {
            s.violation("asynchronous transfer on an endpoint that is not a data IN endpoint");
            return LIBUSB_ERROR_NOT_FOUND;
        }
        auto claim = phys->claims.find(interface_number);
        // Another handle's claim makes it BUSY; no claim at all is recorded as a violation, yet
        // the transfer is still served.
        if (claim != phys->claims.end() && claim->second != t->dev_handle) return LIBUSB_ERROR_BUSY;
        if (claim == phys->claims.end()) s.violation("endpoint used without a claim of its interface");
        Endpoint& ep = endpoint(phys->id, t->endpoint);
        // Injected submit failures count in the statistics but queue nothing.
        if (ep.submit_error != 0 && takeArmed(ep.submit_skip, ep.submit_times)) {
            ++ep.stats.submit_failures;
            return ep.submit_error;
        }
        // The kernel bounds the memory of everything in flight, on all devices
        // together; 0 lifts the bound, as usbfs_memory_mb does.
        const uint64_t charge = usbfsCharge(t->length);
        if (s.transfer_memory_limit != 0 && in_flight_bytes_ + charge > s.transfer_memory_limit) {
            ++ep.stats.memory_refusals;
            return LIBUSB_ERROR_NO_MEM;
        }
        Flight f;
        f.ctx = t->dev_handle->dev->ctx;
        f.phys_id = phys->id;
        f.generation = t->dev_handle->dev->generation;
        f.endpoint = t->endpoint;
        // A zero time-out means no deadline, as in libusb.
        f.has_deadline = t->timeout != 0;
        f.deadline = Clock::now() + std::chrono::milliseconds(t->timeout);
        f.charge = charge;
        flight_[t] = f;
        in_flight_bytes_ += charge;
        ep.queue.push_back(t);
        ++ep.stats.submissions;
        ep.timeouts.push_back(t->timeout);
        ep.stats.max_queued = std::max(ep.stats.max_queued, static_cast<int>(ep.queue.size()));
        pump(phys->id, t->endpoint, ep, Clock::now());
        s.notify();
        return 0;
    }

    // Only a waiting transfer can be cancelled; one completed but not yet called back, or
    // orphaned, gives NOT_FOUND. It completes as CANCELLED, with the bytes already received as
    // actual_length.
    int cancel(libusb_transfer* t) override {
        auto it = flight_.find(t);
        if (it == flight_.end() || it->second.done || it->second.orphaned) return LIBUSB_ERROR_NOT_FOUND;
        Endpoint& ep = endpoint(it->second.phys_id, it->second.endpoint);
        // Unlike submit faults there is no skip, and a negative count fails every cancel.
        if (ep.cancel_times != 0 && ep.cancel_error != 0) {
            if (ep.cancel_times > 0) --ep.cancel_times;
            return ep.cancel_error;
        }
        ++ep.stats.cancellations;
        complete(t, LIBUSB_TRANSFER_CANCELLED);
        state().notify();
        return 0;
    }

    // One pass of event handling for ctx. The first thread in pumps every endpoint and times out
    // this context's expired transfers. It then waits until a completion of this context is ready,
    // *completed is set or the time-out passes, and runs the callbacks. A negative time-out waits
    // up to kEventWaitLimit.
    int handleEvents(libusb_context* ctx, int timeout_ms, int* completed) override {
        State& s = state();
        if (event_error_ != 0 && takeArmed(event_skip_, event_times_)) return event_error_;
        const auto limit = Clock::now() + (timeout_ms >= 0 ? std::chrono::milliseconds(timeout_ms)
                                                           : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 kEventWaitLimit));
        ContextEvents& events = contexts_[ctx];
        if (events.handling) {
            // Another thread handles this context: wait for the end of its pass, as libusb's event waiters do.
            const uint64_t pass = events.passes;
            while (events.handling && events.passes == pass && !isSet(completed) && Clock::now() < limit) {
                s.answer_ready.wait_until(s.mutex, std::min(limit, Clock::now() + std::chrono::milliseconds(50)));
            }
            // A waiting thread runs no callbacks; it returns 0 once the other pass ends or its own
            // limit passes.
            return 0;
        }
        events.handling = true;
        bool interrupted = false;
        for (;;) {
            const auto now = Clock::now();
            pumpAll(now);
            expire(ctx, now);
            // Completions of other contexts queue on those contexts and do not end this pass.
            if (!events.done.empty() || isSet(completed) || now >= limit) break;
            if (!pollUntil(s, std::min(limit, nextWake(now)), &wakeups_)) {
                interrupted = true;
                break;
            }
        }
        if (interrupted) {
            // As libusb: the pass ends at once, its completions wait for the next one.
            ++interrupted_waits_;
            ContextEvents& after = contexts_[ctx];
            after.handling = false;
            ++after.passes;
            s.notify();
            return LIBUSB_ERROR_INTERRUPTED;
        }
        while (!events.done.empty()) {
            libusb_transfer* t = events.done.front();
            events.done.pop_front();
            // Reaping, not completing, gives the memory back.
            in_flight_bytes_ -= flight_.at(t).charge;
            // Erased before the callback, so the callback may submit the same transfer again
            // without getting BUSY.
            flight_.erase(t);
            // libusb runs callbacks without its locks held; they may submit, cancel or free.
            s.mutex.unlock();
            t->callback(t);
            s.mutex.lock();
        }
        // Looked up anew after the callbacks ran without the lock; operator[] recreates the entry
        // if it is gone.
        ContextEvents& after = contexts_[ctx];
        after.handling = false;
        ++after.passes;
        s.notify();
        return 0;
    }

    // True from submit until reaped, orphaned transfers included.
    bool inFlight(const libusb_transfer* t) const override {
        return flight_.count(const_cast<libusb_transfer*>(t)) != 0;
    }
    int inFlightCount() const override { return static_cast<int>(flight_.size()); }
    // Orphaned transfers no longer count against the handle.
    bool handleHasTransfers(const libusb_device_handle* handle) const override {
        for (const auto& entry : flight_) {
            if (entry.first->dev_handle == handle && !entry.second.orphaned) return true;
        }
        return false;
    }
    // For a handle being closed: transfers not yet completed never complete, leave their queue and
    // give back their charge. They stay in flight_, so inFlight stays true for them. Completed
    // ones still wait to be reaped.
    void orphan(const libusb_device_handle* handle) override {
        for (auto& entry : flight_) {
            Flight& f = entry.second;
            if (entry.first->dev_handle != handle || f.orphaned || f.done) continue;
            f.orphaned = true;
            // Closing the device file frees what its transfers held.
            in_flight_bytes_ -= f.charge;
            f.charge = 0;
            auto& queue = endpoint(f.phys_id, f.endpoint).queue;
            queue.erase(std::remove(queue.begin(), queue.end(), entry.first), queue.end());
        }
    }

    // Kept while a pass runs or completions wait, so their callbacks are not lost.
    void forgetContext(libusb_context* ctx) override {
        auto it = contexts_.find(ctx);
        if (it != contexts_.end() && !it->second.handling && it->second.done.empty()) contexts_.erase(it);
    }
    // Only the submitted time-outs are cleared; the other statistics stay.
    void clearRequestLogs(int phys_id) override {
        for (auto& entry : endpoints_) {
            if (entry.first.first == phys_id) std::vector<unsigned>().swap(entry.second.timeouts);
        }
    }

    // ---- test API (called with the state locked) -------------------------------

    Endpoint& endpoint(int phys_id, uint8_t address) { return endpoints_[{phys_id, address}]; }

    // produced is passed in, so a zero-length packet counts 0. live_bytes grows only by what the
    // segment still holds past pos.
    void pushLive(int phys_id, uint8_t address, Segment segment, uint64_t produced) {
        Endpoint& ep = endpoint(phys_id, address);
        ep.stats.bytes_produced += produced;
        if (segment.data) ep.live_bytes += segment.data->size() - segment.pos;
        ep.live.push_back(std::move(segment));
        feed(phys_id, address, ep);
    }

    // The device has new bytes: the host hears of it only when a transfer
    // completes (or a synchronous read waits for them), as a kernel wakes a
    // poller only for a reapable completion.
    void feed(int phys_id, uint8_t address, Endpoint& ep) {
        // Event handlers are notified only if a transfer completed; otherwise only waiting
        // synchronous readers are woken, since they take partial data.
        const uint64_t before = completed_;
        pump(phys_id, address, ep, Clock::now());
        if (completed_ != before) {
            state().notify();
        } else if (ep.sync_waiters > 0) {
            state().answer_ready.notify_all();
        }
    }

    // Counted as produced when scheduled, not when released. notify() makes a waiting handler
    // recompute nextWake with the new time.
    void pushAt(int phys_id, uint8_t address, Clock::time_point when, Segment segment) {
        Endpoint& ep = endpoint(phys_id, address);
        ep.stats.bytes_produced += segment.data ? segment.data->size() : 0;
        ep.scheduled.emplace(when, std::move(segment));
        state().notify();
    }

    void refresh(int phys_id, uint8_t address) {
        pump(phys_id, address, endpoint(phys_id, address), Clock::now());
        state().notify();
    }

    void fed(int phys_id, uint8_t address) { feed(phys_id, address, endpoint(phys_id, address)); }

    void failEvents(int code, int skip, int times) {
        event_error_ = code;
        event_skip_ = skip;
        event_times_ = times;
    }

    // Starts at 1, so owner 0 keeps meaning no source.
    uint64_t nextOwner() { return ++owners_; }
    uint64_t interruptedWaits() const { return interrupted_waits_; }
    uint64_t wakeups() const { return wakeups_; }

private:
    // The flag may be set from a callback on another thread, hence the acquire load; a null
    // pointer means there is no flag.
    static bool isSet(const int* completed) { return completed && __atomic_load_n(completed, __ATOMIC_ACQUIRE); }

    // The first endpoint with this address in any interface's active alt setting decides.
    // interface_number is set even when the role is not DataIn, and an alt index past the
    // interface's list skips that interface. Bit 0x80 of the address marks an IN endpoint in USB.
    static bool isDataIn(const Phys& phys, uint8_t address, int* interface_number) {
        for (const InterfaceSpec& interface : phys.layout.interfaces) {
            auto alt = phys.alt_settings.find(interface.number);
            const size_t active = alt == phys.alt_settings.end() ? 0 : static_cast<size_t>(alt->second);
            if (active >= interface.alt_settings.size()) continue;
            for (const EndpointSpec& e : interface.alt_settings[active].endpoints) {
                if (e.address == address) {
                    *interface_number = interface.number;
                    return e.role == EndpointRole::DataIn && (address & 0x80) != 0;
                }
            }
        }
        return false;
    }

    // Marks the transfer done and moves it from its endpoint queue to its context's done list; the
    // callback runs only when that context next handles events.
    void complete(libusb_transfer* t, int status) {
        Flight& f = flight_.at(t);
        Endpoint& ep = endpoint(f.phys_id, f.endpoint);
        f.done = true;
        t->status = static_cast<libusb_transfer_status>(status);
        t->actual_length = f.received;
        ep.queue.erase(std::remove(ep.queue.begin(), ep.queue.end(), t), ep.queue.end());
        ++ep.stats.completions;
        if (status == LIBUSB_TRANSFER_TIMED_OUT) ++ep.stats.timeouts;
        contexts_[f.ctx].done.push_back(t);
        ++completed_;
    }

    // A transfer's time-out is the host's own timer, looked at only while it
    // handles events: a stalled host leaves its transfers in the kernel, filling.
    void expire(libusb_context* ctx, Clock::time_point now) {
        // Only ctx's transfers are checked; another context's deadlines wait for that context's
        // own handler.
        for (auto& entry : endpoints_) {
            std::deque<libusb_transfer*>& queue = entry.second.queue;
            for (size_t i = 0; i < queue.size();) {
                libusb_transfer* t = queue[i];
                const Flight& f = flight_.at(t);
                if (f.ctx == ctx && f.has_deadline && f.deadline <= now) {
                    complete(t, LIBUSB_TRANSFER_TIMED_OUT);
                } else {
                    ++i;
                }
            }
        }
    }

    // Bytes for the transfer being filled: stale ones first (counted in
    // *stale), then, with live, live pushes and the on-demand source. ended:
    // the device ended the transfer (short or zero-length packet).
    size_t take(Phys* phys, uint8_t address, Endpoint& ep, uint8_t* out, size_t room, bool* ended, size_t* stale_n,
                bool live = true) {
        // Worked: room 10 with 3 stale bytes and a 4-byte live segment without short_end gives 7,
        // then up to 3 from the on-demand source. A zero-length segment at the front ends the
        // transfer with 0 bytes; if bytes were already taken, it stays for the next transfer.
        size_t n = 0;
        if (phys) {
            auto fifo = phys->data.find(address);
            if (fifo != phys->data.end() && !fifo->second.bytes.empty()) {
                auto& stale = fifo->second.bytes;
                const size_t k = std::min(room, stale.size());
                std::copy_n(stale.begin(), k, out);
                stale.erase(stale.begin(), stale.begin() + static_cast<std::ptrdiff_t>(k));
                *stale_n += k;
                n += k;
            }
        }
        // Paused synchronous reads pass live false and get stale bytes only.
        if (!live) return n;
        while (n < room && !ep.live.empty()) {
            Segment& seg = ep.live.front();
            if (!seg.data) {
                if (n > 0) return n;  // the packet before this one ends first
                ep.live.pop_front();
                *ended = true;
                return 0;
            }
            const size_t k = std::min(room - n, seg.data->size() - seg.pos);
            std::memcpy(out + n, seg.data->data() + seg.pos, k);
            seg.pos += k;
            n += k;
            ep.live_bytes -= k;
            if (seg.pos == seg.data->size()) {
                const bool short_end = seg.short_end;
                ep.live.pop_front();
                if (short_end) {
                    *ended = true;
                    return n;
                }
            }
        }
        // Reset on each call, so it reflects only the latest request to the source.
        ep.on_demand_waiting = false;
        while (n < room && ep.on_demand) {
            // The source is asked only once the live segments are used up.
            const size_t k = ep.on_demand(out + n, room - n);
            if (k == kNoDataYet) {
                ep.on_demand_waiting = true;
                break;
            }
            // 0 means the source has ended: it is dropped and never asked again.
            if (k == 0) {
                ep.on_demand = nullptr;
                break;
            }
            n += k;
            ep.stats.bytes_produced += k;
        }
        return n;
    }

    // Moves due scheduled segments to live, then serves the queue front to back. Failures are
    // checked before pause, so a paused endpoint still fails transfers. Worked: at position 100
    // with a fault at byte 150, a 512-byte transfer gets room 50. Taking all 50 loops, and the
    // fault then completes that same transfer with its status and 50 bytes.
    void pump(int phys_id, uint8_t address, Endpoint& ep, Clock::time_point now) {
        State& s = state();
        while (!ep.scheduled.empty() && ep.scheduled.begin()->first <= now) {
            Segment seg = std::move(ep.scheduled.begin()->second);
            ep.scheduled.erase(ep.scheduled.begin());
            if (seg.data) ep.live_bytes += seg.data->size();
            ep.live.push_back(std::move(seg));
        }
        Phys* phys = s.phys(phys_id);
        while (!ep.queue.empty()) {
            libusb_transfer* t = ep.queue.front();
            Flight& f = flight_.at(t);
            // A detached or replugged device fails every queued transfer with NO_DEVICE.
            if (!phys || !phys->attached || phys->generation != f.generation) {
                complete(t, LIBUSB_TRANSFER_NO_DEVICE);
                continue;
            }
            if (ep.fail_now_status >= 0) {
                complete(t, ep.fail_now_status);
                ep.fail_now_status = -1;
                continue;
            }
            if (!ep.faults.empty() && ep.faults.begin()->first <= ep.position) {
                const int status = ep.faults.begin()->second;
                ep.faults.erase(ep.faults.begin());
                complete(t, status);
                continue;
            }
            if (ep.paused) break;
            size_t room = static_cast<size_t>(t->length - f.received);
            if (!ep.faults.empty()) room = std::min<uint64_t>(room, ep.faults.begin()->first - ep.position);
            bool ended = false;
            size_t stale = 0;
            const size_t n = room == 0 ? 0 : take(phys, address, ep, t->buffer + f.received, room, &ended, &stale);
            ep.stats.stale_transferred += stale;
            f.received += static_cast<int>(n);
            ep.position += n;
            ep.stats.bytes_transferred += n;
            if (ended || f.received == t->length) {
                complete(t, LIBUSB_TRANSFER_COMPLETED);
                continue;
            }
            if (n == room && room > 0) continue;  // stopped at a fault position
            // Fewer bytes than room and no end: the front transfer waits for more, and those
            // behind it wait too.
            break;
        }
        // Trimmed after serving, so bytes that fit into queued transfers are never dropped.
        dropOverflow(ep);
    }

    // The device's FIFO holds what no transfer took yet; once it is full, the
    // newest bytes are lost, as on a camera whose host stops reading.
    static void dropOverflow(Endpoint& ep) {
        // Drops from the newest end. Worked: capacity 100, 130 live bytes, the last segment
        // holding 20: that segment goes whole (20 ≤ 30). If the next one holds 50, its last 10
        // bytes go and 40 stay.
        while (ep.live_bytes > ep.fifo_capacity && !ep.live.empty()) {
            Segment& last = ep.live.back();
            const size_t held = last.data ? last.data->size() - last.pos : 0;
            const size_t excess = ep.live_bytes - ep.fifo_capacity;
            if (held <= excess) {
                ep.live_bytes -= held;
                ep.stats.bytes_dropped += held;
                ep.live.pop_back();
                continue;
            }
            auto kept = std::make_shared<std::vector<uint8_t>>(last.data->begin() + static_cast<std::ptrdiff_t>(last.pos),
                                                               last.data->end() - static_cast<std::ptrdiff_t>(excess));
            last.data = std::move(kept);
            last.pos = 0;
            last.short_end = false;  // the packet that ended it is lost too
            ep.live_bytes -= excess;
            ep.stats.bytes_dropped += excess;
        }
    }

public:
    // A synchronous read: stale bytes, then the live stream, once no
    // asynchronous transfer is queued before it; waits up to the time-out.
    int readSync(Lock& lock, Phys& phys, uint8_t address, uint8_t* data, int length, int* transferred,
                 unsigned int timeout) {
        // Timeout 0 waits without limit, as libusb's synchronous calls do; an unplug or replug
        // ends the wait with NO_DEVICE at its next look.
        State& s = state();
        DataFifo& fifo = phys.data[address];
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
        const int generation = phys.generation;
        for (;;) {
            if (!phys.attached || phys.generation != generation) return LIBUSB_ERROR_NO_DEVICE;
            const auto now = Clock::now();
            Endpoint& ep = endpoint(phys.id, address);
            pump(phys.id, address, ep, now);
            // Queued asynchronous transfers take every byte before a synchronous read.
            if (ep.queue.empty()) {
                bool ended = false;
                size_t stale = 0;
                const size_t n = length <= 0 ? 0
                                             : take(&phys, address, ep, data, static_cast<size_t>(length), &ended,
                                                    &stale, !ep.paused);
                // A zero-length packet returns success with 0 bytes.
                if (n > 0 || ended) {
                    *transferred = static_cast<int>(n);
                    fifo.bytes_read += n;
                    return 0;
                }
            }
            if (timeout != 0 && now >= deadline) return LIBUSB_ERROR_TIMEOUT;
            auto wake = nextWake(now);
            if (timeout != 0) wake = std::min(wake, deadline);
            // Counted while waiting, so feed() wakes this reader on new bytes that completed no
            // transfer.
            ++ep.sync_waiters;
            s.answer_ready.wait_until(lock, wake);
            // Looked up again after the wait.
            --endpoint(phys.id, address).sync_waiters;
        }
    }

private:

    // Endpoints with neither queued transfers nor scheduled segments have nothing to move; their
    // live bytes wait for a transfer.
    void pumpAll(Clock::time_point now) {
        for (auto& entry : endpoints_) {
            Endpoint& ep = entry.second;
            if (!ep.queue.empty() || !ep.scheduled.empty()) pump(entry.first.first, entry.first.second, ep, now);
        }
    }

    // At most 100 ms ahead, and earlier for the first scheduled segment or transfer deadline. It
    // is 1 ms while an unfed on-demand source had nothing, since nothing will signal its bytes.
    Clock::time_point nextWake(Clock::time_point now) const {
        Clock::time_point wake = now + std::chrono::milliseconds(100);
        for (const auto& entry : endpoints_) {
            const Endpoint& ep = entry.second;
            if (!ep.scheduled.empty()) wake = std::min(wake, ep.scheduled.begin()->first);
            if (ep.on_demand_waiting && !ep.on_demand_fed) wake = std::min(wake, now + std::chrono::milliseconds(1));
            for (libusb_transfer* t : ep.queue) {
                const Flight& f = flight_.at(t);
                if (f.has_deadline) wake = std::min(wake, f.deadline);
            }
        }
        return wake;
    }

    // Keyed by transfer pointer; entries live until reaped.
    std::unordered_map<libusb_transfer*, Flight> flight_;
    std::map<std::pair<int, uint8_t>, Endpoint> endpoints_;
    std::map<libusb_context*, ContextEvents> contexts_;
    uint64_t in_flight_bytes_ = 0;  // usbfs charges of the transfers submitted and not reaped
    int event_error_ = 0, event_skip_ = 0, event_times_ = 0;
    uint64_t owners_ = 0;
    uint64_t interrupted_waits_ = 0;  // event-handling waits a signal ended
    uint64_t completed_ = 0;  // completions so far, all endpoints
    uint64_t wakeups_ = 0;  // event-handling waits a notification ended
};

// state() installs the engine through makeStreamingEngine, which builds a StreamEngine; this cast
// relies on that.
StreamEngine& engine() { return static_cast<StreamEngine&>(*state().engine); }

Phys& lookup(int id) {
    Phys* phys = state().phys(id);
    if (!phys) throw std::logic_error("simulated device " + std::to_string(id) + " is not on the bus");
    return *phys;
}

Segment segmentOf(std::vector<uint8_t> bytes, bool short_packet) {
    Segment seg;
    seg.data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    seg.short_end = short_packet;
    return seg;
}

// Produces bytes on its own thread at a set rate, in whole chunks of at least one byte, pushed to
// the endpoint as live segments.
class ThreadGenerator : public Generator {
public:
    ThreadGenerator(int id, uint8_t address, ByteSource source, double rate, size_t chunk)
        : id_(id), address_(address), source_(std::move(source)), rate_(rate), chunk_(std::max<size_t>(chunk, 1)) {
        thread_ = std::thread([this] { run(); });
    }
    ~ThreadGenerator() override { stop(); }

    void stop() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    uint64_t bytesProduced() const override { return produced_.load(); }

private:
    void run() {
        const auto begin = Clock::now();
        std::unique_lock<std::mutex> guard(mutex_);
        while (!stopping_) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
            // Bytes owed by now. Worked: at 1000 B/s with chunk 100 and nothing produced, 0.05 s
            // in it owes 50, so it sleeps (100 − 50) / 1000 = 0.05 s. Sleeps are capped at 50 ms,
            // so stop() is seen soon.
            const double due = rate_ * elapsed - static_cast<double>(produced_.load());
            if (due < static_cast<double>(chunk_)) {
                const double wait = (static_cast<double>(chunk_) - due) / rate_;
                cv_.wait_for(guard, std::chrono::duration<double>(std::min(wait, 0.05)));
                continue;
            }
            std::vector<uint8_t> bytes(chunk_);
            const size_t n = source_(bytes.data(), bytes.size());
            // A source that returns 0 ends production.
            if (n == 0) break;
            bytes.resize(n);
            produced_ += n;
            // Its own mutex is released while the state mutex is held, so the thread never holds
            // both.
            guard.unlock();
            {
                Lock lock(state().mutex);
                // Bytes produced for a device no longer on the bus are discarded but stay counted.
                if (state().phys(id_)) engine().pushLive(id_, address_, segmentOf(std::move(bytes), false), n);
            }
            guard.lock();
        }
    }

    int id_;
    uint8_t address_;
    ByteSource source_;
    double rate_;
    size_t chunk_;
    std::atomic<uint64_t> produced_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// Rate 0: the endpoint pulls from the source whenever a transfer has room.
class OnDemandGenerator : public Generator {
public:
    // fed: the source's owner calls dataEndpointFed when it has bytes.
    OnDemandGenerator(int id, uint8_t address, ByteSource source, bool fed) : id_(id), address_(address) {
        // Installs the source on the endpoint under the state mutex. The wrapper counts what the
        // endpoint pulls, except kNoDataYet answers, and refresh() fills queued transfers at once.
        Lock lock(state().mutex);
        Endpoint& ep = engine().endpoint(id_, address_);
        owner_ = engine().nextOwner();
        ep.on_demand_owner = owner_;
        ep.on_demand_fed = fed;
        ep.on_demand = [this, source = std::move(source)](uint8_t* out, size_t n) {
            const size_t k = source(out, n);
            if (k != kNoDataYet) produced_ += k;
            return k;
        };
        engine().refresh(id_, address_);
    }
    ~OnDemandGenerator() override { stop(); }

    void stop() override {
        Lock lock(state().mutex);
        Endpoint& ep = engine().endpoint(id_, address_);
        // Only the generator that installed the current source removes it; a later generator's
        // source stays.
        if (ep.on_demand_owner == owner_) {
            ep.on_demand = nullptr;
            ep.on_demand_owner = 0;
            ep.on_demand_fed = false;
        }
    }
    uint64_t bytesProduced() const override {
        Lock lock(state().mutex);
        // The source runs under the state mutex, so the count is read under it too.
        return produced_;
    }

private:
    int id_;
    uint8_t address_;
    uint64_t owner_ = 0;
    uint64_t produced_ = 0;  // guarded by the state mutex
};

}  // namespace

std::unique_ptr<TransferEngine> makeStreamingEngine() { return std::make_unique<StreamEngine>(); }

void dataEndpointFed(int phys_id, uint8_t endpoint) { engine().fed(phys_id, endpoint); }

// fed: nextWake does not poll this source every millisecond; its owner signals new bytes with
// dataEndpointFed.
std::unique_ptr<Generator> startFedSource(int phys_id, uint8_t endpoint, ByteSource source) {
    return std::make_unique<OnDemandGenerator>(phys_id, endpoint, std::move(source), true);
}

// Injected behaviours come first, in this order: zero-length reads, overflow reads, endless data;
// only then the real stream through readSync. Every call counts in reads.
int dataEndpointRead(Lock& lock, Phys& phys, uint8_t endpoint, uint8_t* data, int length, int* transferred,
                     unsigned int timeout) {
    DataFifo& fifo = phys.data[endpoint];
    ++fifo.reads;
    if (transferred) *transferred = 0;
    if (fifo.zero_length_reads != 0) {
        if (fifo.zero_length_reads > 0) --fifo.zero_length_reads;
        // Success with 0 bytes transferred.
        return 0;
    }
    if (fifo.overflow_reads != 0) {
        if (fifo.overflow_reads > 0) --fifo.overflow_reads;
        const int n = std::min(length, fifo.overflow_bytes);
        if (n > 0) std::memset(data, kStaleByte, static_cast<size_t>(n));
        if (transferred) *transferred = n;
        fifo.bytes_read += static_cast<uint64_t>(n);
        // Worked: overflow_bytes 600 with length 512 fills 512 stale bytes, reports 512 and
        // returns OVERFLOW.
        return LIBUSB_ERROR_OVERFLOW;
    }
    if (fifo.endless) {
        // One byte value per read, stepping once per read.
        std::memset(data, fifo.endless_pattern++, static_cast<size_t>(length));
        if (transferred) *transferred = length;
        fifo.bytes_read += static_cast<uint64_t>(length);
        return 0;
    }
    int moved = 0;
    const int result = engine().readSync(lock, phys, endpoint, data, length, &moved, timeout);
    if (transferred) *transferred = moved;
    return result;
}

// Worked: first 5 yields 05 00 00 00 06 00 00 00, so asking for 2 bytes and then 6 gives 05 00 and
// 00 00 06 00 00 00. A non-zero request is always filled, so a generator on it never ends.
ByteSource counterSource(uint32_t first) {
    // Emits whole values; a request for fewer than 4 bytes gets the next bytes of the current one.
    struct Counter {
        uint32_t next;
        unsigned offset = 0;
    };
    auto counter = std::make_shared<Counter>(Counter{first});
    return [counter](uint8_t* out, size_t n) {
        size_t i = 0;
        while (i < n) {
            const uint32_t v = counter->next;
            out[i++] = static_cast<uint8_t>(v >> (8 * counter->offset));
            if (++counter->offset == 4) {
                counter->offset = 0;
                ++counter->next;
            }
        }
        return n;
    };
}

// An empty buffer ends at once with 0. Without loop, the source returns what is left and then 0,
// which ends it. Copies of the returned function share one position.
ByteSource bufferSource(std::shared_ptr<const std::vector<uint8_t>> bytes, bool loop) {
    auto pos = std::make_shared<size_t>(0);
    return [bytes, loop, pos](uint8_t* out, size_t n) -> size_t {
        if (bytes->empty()) return 0;
        size_t written = 0;
        while (written < n) {
            if (*pos == bytes->size()) {
                if (!loop) break;
                *pos = 0;
            }
            const size_t k = std::min(n - written, bytes->size() - *pos);
            std::memcpy(out + written, bytes->data() + *pos, k);
            *pos += k;
            written += k;
        }
        return written;
    };
}

// count values, 4 bytes each.
std::vector<uint8_t> counterBytes(uint32_t first, size_t count) {
    std::vector<uint8_t> bytes(count * 4);
    counterSource(first)(bytes.data(), bytes.size());
    return bytes;
}

// Throws at once if the device is not on the bus.
DataEndpoint::DataEndpoint(int device_id, uint8_t endpoint) : device_id_(device_id), endpoint_(endpoint) {
    Lock lock(state().mutex);
    lookup(device_id_);
}

void DataEndpoint::push(std::vector<uint8_t> bytes, bool short_packet) {
    Lock lock(state().mutex);
    lookup(device_id_);
    const uint64_t n = bytes.size();
    engine().pushLive(device_id_, endpoint_, segmentOf(std::move(bytes), short_packet), n);
}

// Released by the first pump after when, such as an event-handling pass, a synchronous read or
// another push on this endpoint.
void DataEndpoint::pushAt(Clock::time_point when, std::vector<uint8_t> bytes, bool short_packet) {
    Lock lock(state().mutex);
    lookup(device_id_);
    engine().pushAt(device_id_, endpoint_, when, segmentOf(std::move(bytes), short_packet));
}

void DataEndpoint::pushAfter(std::chrono::milliseconds delay, std::vector<uint8_t> bytes, bool short_packet) {
    pushAt(Clock::now() + delay, std::move(bytes), short_packet);
}

// Ends the transfer being filled; if none holds bytes yet, it completes the next one with 0 bytes.
void DataEndpoint::zeroLengthPacket() {
    Lock lock(state().mutex);
    lookup(device_id_);
    engine().pushLive(device_id_, endpoint_, Segment{}, 0);
}

// Stale bytes go to the device FIFO and come before every live byte.
void DataEndpoint::preloadStale(size_t count) {
    Lock lock(state().mutex);
    auto& fifo = lookup(device_id_).data[endpoint_].bytes;
    fifo.insert(fifo.end(), count, kStaleByte);
}

// Transfers stop being filled, but injected failures still complete them; synchronous reads get
// stale bytes only.
void DataEndpoint::pause() {
    Lock lock(state().mutex);
    engine().endpoint(device_id_, endpoint_).paused = true;
}

void DataEndpoint::resume() {
    Lock lock(state().mutex);
    engine().endpoint(device_id_, endpoint_).paused = false;
    engine().refresh(device_id_, endpoint_);
}

// The device check runs first under the lock. A rate of 0 or below gives an unfed on-demand
// source; any positive rate gives a thread.
std::unique_ptr<Generator> DataEndpoint::startGenerator(ByteSource source, double bytes_per_second, size_t chunk) {
    {
        Lock lock(state().mutex);
        lookup(device_id_);
    }
    if (bytes_per_second <= 0) {
        return std::make_unique<OnDemandGenerator>(device_id_, endpoint_, std::move(source), false);
    }
    return std::make_unique<ThreadGenerator>(device_id_, endpoint_, std::move(source), bytes_per_second, chunk);
}

// at_byte counts bytes handed to transfers since the last reset(). A position already passed fails
// the front queued transfer at this refresh.
void DataEndpoint::failAt(uint64_t at_byte, int transfer_status) {
    Lock lock(state().mutex);
    engine().endpoint(device_id_, endpoint_).faults.emplace(at_byte, transfer_status);
    engine().refresh(device_id_, endpoint_);
}

// Waits for a queued transfer if none is there yet, then fails exactly one.
void DataEndpoint::failNow(int transfer_status) {
    Lock lock(state().mutex);
    engine().endpoint(device_id_, endpoint_).fail_now_status = transfer_status;
    engine().refresh(device_id_, endpoint_);
}

void DataEndpoint::failSubmissions(int error_code, int skip, int times) {
    Lock lock(state().mutex);
    Endpoint& ep = engine().endpoint(device_id_, endpoint_);
    ep.submit_error = error_code;
    ep.submit_skip = skip;
    ep.submit_times = times;
}

// refresh trims the live bytes to the new capacity at once.
void DataEndpoint::setFifoCapacity(size_t bytes) {
    Lock lock(state().mutex);
    engine().endpoint(device_id_, endpoint_).fifo_capacity = bytes;
    engine().refresh(device_id_, endpoint_);
}

// 0 lifts the bound. The limit is checked only at submission, so nothing already in flight is
// affected.
void setTransferMemoryLimit(uint64_t bytes) {
    Lock lock(state().mutex);
    state().transfer_memory_limit = bytes;
}

void DataEndpoint::failCancellations(int error_code, int times) {
    Lock lock(state().mutex);
    Endpoint& ep = engine().endpoint(device_id_, endpoint_);
    ep.cancel_error = error_code;
    ep.cancel_times = times;
}

// Clears what the device produces and the injected faults. Queued transfers, fifo_capacity and the
// error codes stay, though the error counts are zeroed.
void DataEndpoint::reset() {
    Lock lock(state().mutex);
    Endpoint& ep = engine().endpoint(device_id_, endpoint_);
    ep.live.clear();
    ep.live_bytes = 0;
    ep.scheduled.clear();
    ep.paused = false;
    ep.on_demand = nullptr;
    ep.on_demand_owner = 0;
    ep.on_demand_fed = false;
    ep.faults.clear();
    ep.fail_now_status = -1;
    ep.submit_times = ep.cancel_times = 0;
    ep.stats = DataEndpointStats{};
    ep.position = 0;  // fault positions count with the statistics
    ep.timeouts.clear();
    if (Phys* phys = state().phys(device_id_)) phys->data[endpoint_].bytes.clear();
}

// pending adds live, scheduled and stale bytes.
DataEndpointStats DataEndpoint::stats() const {
    Lock lock(state().mutex);
    Endpoint& ep = engine().endpoint(device_id_, endpoint_);
    DataEndpointStats stats = ep.stats;
    stats.pending = ep.live_bytes;
    for (const auto& entry : ep.scheduled) stats.pending += entry.second.data ? entry.second.data->size() : 0;
    if (Phys* phys = state().phys(device_id_)) {
        auto fifo = phys->data.find(endpoint_);
        if (fifo != phys->data.end()) stats.pending += fifo->second.bytes.size();
    }
    return stats;
}

// Submitted and not yet completed; completed transfers waiting for callbacks are not counted.
int DataEndpoint::queued() const {
    Lock lock(state().mutex);
    return static_cast<int>(engine().endpoint(device_id_, endpoint_).queue.size());
}

// A copy of every time-out submitted since the last clear.
std::vector<unsigned> DataEndpoint::submittedTimeouts() const {
    Lock lock(state().mutex);
    return engine().endpoint(device_id_, endpoint_).timeouts;
}

void failEventHandling(int error_code, int skip, int times) {
    Lock lock(state().mutex);
    engine().failEvents(error_code, skip, times);
}

uint64_t eventHandlingInterruptions() {
    Lock lock(state().mutex);
    return engine().interruptedWaits();
}

uint64_t eventHandlingWakeups() {
    Lock lock(state().mutex);
    return engine().wakeups();
}

}  // namespace quorvix::sim
