/*
 * Stands in for the device link in register tests: reads and writes land in a map of addresses to
 * values, and each overridden link call appends an Entry to a log that tests read back through log
 * or exchanges. Setters change how later calls answer. setConnected and disconnectAfterProbes
 * drive the state that isConnected reports and that plain reads and writes check. failReads and
 * failWrites refuse chosen addresses. yieldAfterRead lets another thread run between a read and
 * the next access. The register map, the log and the connection state are guarded by one mutex, so
 * the const probe changes only mutable members, under that lock.
 */
#pragma once

#include <quorvix/hal/common/interface.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorvix::test {

// A device link over an in-memory register file (unlisted addresses read 0),
// with an ordered, timestamped log of every access and injectable failures.
// Thread-safe. Create it with std::make_shared: Interface has no virtual destructor.
class FakeInterface : public Interface {
public:
    // One kind per overridden link call, so a test can tell a plain access from a control transfer
    // at the same address.
    enum class Access { Probe, Read, Write, ControlRead, ControlWrite, ControlReadData, ControlWriteData };
    // For a read, value is what was returned, or 0 when refused. For a write, it is the value
    // asked for, even when refused. For a probe, it is the answer as 0 or 1. For the data
    // transfers, it is the length.
    struct Entry {
        Access access;
        uint32_t address;
        uint32_t value;
        bool ok;
        std::chrono::steady_clock::time_point time;
    };

    // Tests derive further fakes from this one.
    virtual ~FakeInterface() = default;

    // Counts probes_left_ down while it is positive, and a probe that finds it at 0 drops the
    // link. With disconnectAfterProbes(2), the first two probes answer true and the third false.
    // After that, setConnected(true) lasts only until the next probe, because the count stays at
    // 0. The default -1 never reaches 0.
    bool isConnected() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connected_ && probes_left_ == 0) connected_ = false;
        if (probes_left_ > 0) --probes_left_;
        bool answer = connected_;
        record(Access::Probe, 0, answer, answer);
        return answer;
    }
    // A refused read leaves value untouched. On a granted read, operator[] adds a zero entry for
    // an address read for the first time, so registers() also lists addresses that were only read.
    bool readRegister(uint32_t address, uint32_t& value) override {
        std::unique_lock<std::mutex> lock(mutex_);
        bool ok = connected_ && failing_reads_.count(address) == 0;
        if (ok) value = registers_[address];
        record(Access::Read, address, ok ? value : 0, ok);
        // The lock is released before yielding so the other thread can reach the register map
        // meanwhile.
        lock.unlock();
        // Widens the window between the read and the write of a read-modify-write.
        if (yield_after_read_) std::this_thread::yield();
        return ok;
    }
    // Refused when disconnected or when the address was passed to failWrites; the map is then
    // unchanged.
    bool writeRegister(uint32_t address, uint32_t value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        bool ok = connected_ && failing_writes_.count(address) == 0;
        if (ok) registers_[address] = value;
        record(Access::Write, address, value, ok);
        return ok;
    }
    // Control transfers ignore the connection state and both failure sets, and always succeed.
    bool readRegisterWithControlTransfer(uint32_t address, uint32_t& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        value = registers_[address];
        record(Access::ControlRead, address, value, true);
        return true;
    }
    bool writeRegisterWithControlTransfer(uint32_t address, uint32_t value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        registers_[address] = value;
        record(Access::ControlWrite, address, value, true);
        return true;
    }
    // The buffer is neither read nor filled; the log keeps the length where a value would go.
    bool readRegisterWithControlTransfer(uint32_t address, uint8_t* /*data*/, uint16_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        record(Access::ControlReadData, address, length, true);
        return true;
    }
    bool writeRegisterWithControlTransfer(uint32_t address, uint8_t* /*data*/, uint16_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        record(Access::ControlWriteData, address, length, true);
        return true;
    }

    // Sets a register without logging, so test setup never shows up in log or exchanges.
    void poke(uint32_t address, uint32_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        registers_[address] = value;
    }
    // Uses find rather than operator[], so peeking adds no entry and registers() stays as the code
    // under test left it.
    uint32_t peek(uint32_t address) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = registers_.find(address);
        return it == registers_.end() ? 0 : it->second;
    }
    std::map<uint32_t, uint32_t> registers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return registers_;
    }
    void setConnected(bool connected) {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = connected;
    }
    // The link answers this many more probes, then drops.
    void disconnectAfterProbes(int probes) {
        std::lock_guard<std::mutex> lock(mutex_);
        probes_left_ = probes;
    }
    void failReads(uint32_t address) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_reads_.insert(address);
    }
    void failWrites(uint32_t address) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_writes_.insert(address);
    }
    void yieldAfterRead(bool yield) { yield_after_read_ = yield; }

    std::vector<Entry> log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    // The log without its probes.
    std::vector<Entry> exchanges() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Entry> result;
        for (const Entry& e : log_)
            if (e.access != Access::Probe) result.push_back(e);
        return result;
    }
    void clearLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.clear();
    }

private:
    // Callers hold mutex_. It is const so that isConnected can log.
    void record(Access access, uint32_t address, uint32_t value, bool ok) const {
        log_.push_back({access, address, value, ok, std::chrono::steady_clock::now()});
    }

    mutable std::mutex mutex_;
    mutable std::map<uint32_t, uint32_t> registers_;
    mutable std::vector<Entry> log_;
    mutable bool connected_ = true;
    // The value -1 means no probe limit.
    mutable int probes_left_ = -1;
    std::set<uint32_t> failing_reads_;
    std::set<uint32_t> failing_writes_;
    bool yield_after_read_ = false;
};

}  // namespace quorvix::test
