#include "sim/sim_scene.h"

#include "sim/sim_state.h"
#include "support/evt3_stream_builder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace quorvix::sim {

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

constexpr uint32_t kTimeBaseCtrl = 0x9008;
constexpr uint32_t kTimeBaseEnable = 0x1;
constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;
// One encoding step bounds the bytes a call prepares beyond what it hands out.
constexpr uint64_t kStepUs = kSceneStepUs;
constexpr double kPi = 3.14159265358979323846;

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The events a scene sends in ticks 0 to t of a stream: exactly its rate, each
// tick rounded down, so that the count of any span follows from its ends.
uint64_t eventsBy(double rate, uint64_t t) {
    return static_cast<uint64_t>(std::floor(static_cast<double>(t + 1) * rate / 1e6));
}
uint64_t eventsIn(double rate, uint64_t first, uint64_t last) {
    return eventsBy(rate, last) - (first == 0 ? 0 : eventsBy(rate, first - 1));
}

// At most kStepUs ticks of the scene, encoded as the continuation of the step
// before; what a decoder needs to take them alone is kept beside them, for
// the step the host meets after a gap.
struct Step {
    std::vector<uint8_t> bytes;
    size_t pos = 0;  // handed out
    uint64_t first_tick = 0, last_tick = 0;
    uint64_t events = 0, first_us = 0, last_us = 0;  // its events, and the ticks of its first and last
    std::vector<uint16_t> entry;  // the clock, row and base words its own words start from
    uint64_t entry_clock = 0, exit_clock = 0;  // the encoder's clock before and after it
    bool after_gap = false;  // the step before it never reached the host
};

// Encodes the scene tick by tick, one tick per microsecond of sensor time.
class SceneEncoder {
public:
    explicit SceneEncoder(const Scene& scene) : scene_(scene) { restart(); }

    void restart() {
        next_ = 0;
        builder_ = test::Evt3StreamBuilder(kWidth, kHeight);
        builder_.setRecordEvents(false);
        rng_.seed(scene_.seed);
    }
    uint64_t next() const { return next_; }  // the first tick not encoded
    void skipTo(uint64_t tick) { next_ = tick; }

    Step encode(uint64_t last_tick) {
        const double rate = scene_.events_per_second;
        const double half_length = scene_.bar_length / 2.0;
        const double half_width = scene_.bar_width / 2.0;
        const uint32_t period = scene_.trigger_period_us;
        Step step;
        step.first_tick = next_;
        step.last_tick = last_tick;
        step.entry = builder_.stateWords();
        step.entry_clock = builder_.now();
        uint64_t drawn = next_ == 0 ? 0 : eventsBy(rate, next_ - 1);
        for (uint64_t t = next_; t <= last_tick; ++t) {
            const uint64_t by = eventsBy(rate, t);
            const auto count = static_cast<size_t>(by - drawn);
            drawn = by;
            tick_.clear();
            if (count > 0) {
                const double angle = 2 * kPi * scene_.turns_per_second * static_cast<double>(t) * 1e-6;
                const double ux = std::cos(angle), uy = std::sin(angle);
                for (size_t i = 0; i < count; ++i) {
                    const uint64_t bits = rng_();
                    const double arm = (bits & 1) ? 1.0 : -1.0;
                    const bool leading = (bits & 2) != 0;
                    // The edge sweeps pixels in proportion to its distance from the centre.
                    const double r = arm * half_length * std::sqrt(uniform());
                    const double s = arm * (leading ? half_width : -half_width) + 2 * uniform() - 1;
                    const long x = std::lround(640 + r * ux - s * uy);
                    const long y = std::lround(360 + r * uy + s * ux);
                    tick_.emplace_back(static_cast<uint16_t>(std::clamp(x, 0L, kWidth - 1L)),
                                       static_cast<uint16_t>(std::clamp(y, 0L, kHeight - 1L)),
                                       static_cast<uint8_t>(leading ? 1 : 0), t);
                }
                // Row by row, columns rising: neighbours become vector groups.
                std::sort(tick_.begin(), tick_.end(),
                          [](const Event2D& a, const Event2D& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
                builder_.events(tick_);
                if (step.events == 0) step.first_us = t;
                step.last_us = t;
                step.events += count;
            } else if ((t >> 12) != (builder_.now() >> 12)) {
                builder_.time(t);  // the sensor's time-high words go on in a quiet scene
            }
            if (period > 0 && t % period == 0) {
                builder_.time(t).trigger(1, 0);
            } else if (period > 1 && t % period == period / 2) {
                builder_.time(t).trigger(0, 0);
            }
        }
        next_ = last_tick + 1;
        step.exit_clock = builder_.now();
        step.bytes = test::evt3Bytes(builder_.takeWords());
        return step;
    }

private:
    double uniform() { return static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0); }

    Scene scene_;
    uint64_t next_ = 0;
    test::Evt3StreamBuilder builder_{kWidth, kHeight};
    std::mt19937_64 rng_;
    std::vector<Event2D> tick_;
};

// The sensor's FIFO: encoded steps waiting for the host, oldest first, and the
// counts of what went out and what was lost. Guarded by its user's lock.
class SceneFifo {
public:
    SceneFifo(double rate, std::shared_ptr<SceneStats> stats)
        : rate_(rate), stats_(stats ? std::move(stats) : std::make_shared<SceneStats>()) {}

    void startStream() {
        discard();
        SceneStats& st = *stats_;
        ++st.streams;
        st.first_us = st.last_us = 0;
        st.stream_events_sent = st.stream_events_dropped = 0;
        std::vector<std::pair<uint64_t, uint64_t>>().swap(st.stream_gaps_us);  // the latest stream's alone
    }

    // The sensor stopped: what it had not sent never leaves it.
    void discard() {
        steps_.clear();
        held_ = 0;
        gap_pending_ = delivered_any_ = false;
    }

    // Holds at most the last kSceneBacklogUs of sensor time: past that the oldest steps are lost.
    void push(Step step, uint64_t now_us) {
        ++stats_->steps_encoded;
        if (gap_pending_) step.after_gap = true;
        gap_pending_ = false;
        held_ += step.bytes.size();
        steps_.push_back(std::move(step));
        bool dropped = false;
        while (!steps_.empty() && steps_.front().pos == 0 && now_us - steps_.front().last_tick > kSceneBacklogUs) {
            const Step& old = steps_.front();
            held_ -= old.bytes.size();
            lost(old.first_tick, old.last_tick, old.events);
            steps_.pop_front();
            dropped = true;
        }
        if (dropped) markGap();
    }

    // Ticks the sensor never encoded, after every step pushed so far: its FIFO
    // was full, or it could not keep up with its clock.
    void lost(uint64_t first_tick, uint64_t last_tick) {
        lost(first_tick, last_tick, eventsIn(rate_, first_tick, last_tick));
        gap_pending_ = true;
    }

    size_t held() const { return held_; }

    size_t take(uint8_t* out, size_t n) {
        size_t k = 0;
        while (k < n && !steps_.empty()) {
            Step& step = steps_.front();
            if (step.pos == 0) begin(step);
            const size_t m = std::min(n - k, step.bytes.size() - step.pos);
            if (m > 0) std::memcpy(out + k, step.bytes.data() + step.pos, m);  // a quiet step may hold no word
            step.pos += m;
            k += m;
            held_ -= m;
            if (step.pos == step.bytes.size()) {
                credit(step);
                steps_.pop_front();
            }
        }
        return k;
    }

private:
    void lost(uint64_t first_tick, uint64_t last_tick, uint64_t events) {
        SceneStats& st = *stats_;
        st.events_dropped += events;
        st.stream_events_dropped += events;
        st.us_dropped += last_tick - first_tick + 1;
        if (!st.stream_gaps_us.empty() && st.stream_gaps_us.back().second + 1 == first_tick) {
            st.stream_gaps_us.back().second = last_tick;
        } else {
            st.stream_gaps_us.emplace_back(first_tick, last_tick);
        }
    }

    // The oldest step left follows lost ones.
    void markGap() {
        if (steps_.empty()) {
            gap_pending_ = true;
        } else {
            steps_.front().after_gap = true;
        }
    }

    // The first byte of a step goes out. Only after a gap does the sensor
    // restate its clock, row and base, as its words rely on the lost ones; a
    // gap of more than a second is crossed in time-high steps that the decoder
    // takes for neither a jump nor a wrap.
    void begin(Step& step) {
        if (step.after_gap) {
            std::vector<uint16_t> words;
            if (delivered_any_) {
                constexpr uint64_t kHighStep = 244;
                const uint64_t target = step.entry_clock >> 12;
                for (uint64_t high = delivered_clock_ >> 12; target > high + kHighStep;) {
                    high += kHighStep;
                    words.push_back(test::evt3Word(test::kEvt3TimeHigh, Evt3Raw::lowBits(high)));
                }
            }
            words.insert(words.end(), step.entry.begin(), step.entry.end());
            const std::vector<uint8_t> lead = test::evt3Bytes(words);
            step.bytes.insert(step.bytes.begin(), lead.begin(), lead.end());
            held_ += lead.size();
        }
        delivered_any_ = true;
        delivered_clock_ = step.exit_clock;
    }

    // A step counts as sent once its last byte has gone.
    void credit(const Step& step) {
        SceneStats& st = *stats_;
        st.bytes_sent += step.bytes.size();
        if (step.events == 0) return;
        if (st.stream_events_sent == 0) st.first_us = step.first_us;
        st.last_us = step.last_us;
        st.events_sent += step.events;
        st.stream_events_sent += step.events;
    }

    double rate_;
    std::shared_ptr<SceneStats> stats_;
    std::deque<Step> steps_;
    size_t held_ = 0;  // bytes not handed out
    bool gap_pending_ = false;  // the next step pushed follows lost ticks
    bool delivered_any_ = false;
    uint64_t delivered_clock_ = 0;  // the encoder's clock after the step the host last began
};

// The scene as a byte source for a caller that asks: each call encodes what
// is due up to the clock's time, as much as it asks for.
class ScenePlayer {
public:
    ScenePlayer(const Scene& scene, SensorClock clock, std::shared_ptr<SceneStats> stats)
        : encoder_(scene), fifo_(scene.events_per_second, std::move(stats)), clock_(std::move(clock)) {}

    size_t read(uint8_t* out, size_t n) {
        const std::optional<SensorTime> now = clock_();
        if (!now) {
            fifo_.discard();
            return kNoDataYet;
        }
        if (!started_ || now->epoch != epoch_) {
            started_ = true;
            epoch_ = now->epoch;
            fifo_.startStream();
            encoder_.restart();
        }
        while (fifo_.held() < n && encoder_.next() <= now->us) {
            if (now->us - encoder_.next() > kSceneBacklogUs) {
                fifo_.lost(encoder_.next(), now->us - kSceneBacklogUs - 1);
                encoder_.skipTo(now->us - kSceneBacklogUs);
            }
            fifo_.push(encoder_.encode(std::min(now->us, encoder_.next() + kStepUs - 1)), now->us);
        }
        const size_t k = fifo_.take(out, n);
        return k == 0 ? kNoDataYet : k;
    }

private:
    SceneEncoder encoder_;
    SceneFifo fifo_;
    SensorClock clock_;
    bool started_ = false;
    uint64_t epoch_ = 0;
};

// A scene played on a device as its sensor would: a thread of the device
// encodes it on the sensor's clock, outside the simulator's lock, into the
// sensor's FIFO, and fills the endpoint's transfers from there. A host that
// reads too slowly finds the oldest data lost, and counted; it is never held
// up while the scene encodes.
class SceneDevice : public Generator {
public:
    SceneDevice(int device_id, uint8_t endpoint, const Scene& scene, std::shared_ptr<SceneStats> stats)
        : id_(device_id),
          endpoint_(endpoint),
          encoder_(scene),
          fifo_(scene.events_per_second, std::move(stats)),
          clock_(deviceSensorClock(device_id)) {
        DataEndpoint data(device_id, endpoint);
        feed_ = startFedSource(device_id, endpoint, [this](uint8_t* out, size_t n) {
            // Under the simulator's lock. Nothing leaves a sensor once its stream has ended.
            const std::optional<SensorTime> now = clock_();
            if (!now) fifo_.discard();
            if (!now || !started_ || now->epoch != epoch_) return kNoDataYet;
            const size_t k = fifo_.take(out, n);
            return k == 0 ? kNoDataYet : k;
        });
        thread_ = std::thread([this] { run(); });
    }
    ~SceneDevice() override { stop(); }

    void stop() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (feed_) feed_->stop();
    }
    uint64_t bytesProduced() const override { return feed_ ? feed_->bytesProduced() : 0; }

private:
    enum class Next { Encode, Wait, Leave };

    // Works a whole step at a time and sleeps until the next one is due, as a
    // sensor's FIFO fills on its own clock: a thread that woke for every tick
    // due would take a core from the host it simulates.
    void run() {
        std::unique_lock<std::mutex> guard(mutex_);
        while (!stopping_) {
            guard.unlock();
            uint64_t wait_us = kStepUs;
            const Next next = step(&wait_us);
            guard.lock();
            if (next == Next::Leave) return;
            if (next == Next::Wait) cv_.wait_for(guard, std::chrono::microseconds(wait_us));
        }
    }

    Next step(uint64_t* wait_us) {
        uint64_t last = 0;
        {
            Lock lock(state().mutex);
            if (!state().phys(id_)) return Next::Leave;  // the bus was reset
            const std::optional<SensorTime> now = clock_();
            if (!now) {
                fifo_.discard();
                started_ = false;
                return Next::Wait;
            }
            if (!started_ || now->epoch != epoch_) {
                started_ = true;
                epoch_ = now->epoch;
                fifo_.startStream();
                encoder_.restart();
            }
            if (encoder_.next() <= now->us && now->us - encoder_.next() > kSceneBacklogUs) {
                // The device fell behind its own clock by more than its FIFO
                // holds: it goes on from the clock's latest whole step, since a
                // step from the FIFO's far edge would be too old to keep once
                // encoded and a device slower than its scene would send nothing at all.
                const uint64_t resume = ((now->us + 1) / kStepUs - 1) * kStepUs;
                fifo_.lost(encoder_.next(), resume - 1);
                encoder_.skipTo(resume);
            }
            // Steps end on the clock's whole milliseconds.
            last = (encoder_.next() / kStepUs + 1) * kStepUs - 1;
            if (last > now->us) {
                *wait_us = last - now->us + 1;
                return Next::Wait;
            }
        }
        Step encoded = encoder_.encode(last);
        Lock lock(state().mutex);
        const std::optional<SensorTime> now = clock_();
        // A stream stopped or restarted meanwhile never sends it.
        if (!now || now->epoch != epoch_) return Next::Encode;
        fifo_.push(std::move(encoded), now->us);
        dataEndpointFed(id_, endpoint_);
        return Next::Encode;
    }

    int id_;
    uint8_t endpoint_;
    SceneEncoder encoder_;  // the thread's alone
    SceneFifo fifo_;        // under the simulator's lock
    SensorClock clock_;     // under the simulator's lock, as the rest below
    bool started_ = false;
    uint64_t epoch_ = 0;
    std::unique_ptr<Generator> feed_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// The stats of the scene last played on each device, under the simulator's lock.
std::map<int, std::shared_ptr<SceneStats>>& playedStats() {
    static auto* by_device = new std::map<int, std::shared_ptr<SceneStats>>;
    return *by_device;
}

}  // namespace

uint64_t sceneEventsIn(double events_per_second, uint64_t first_us, uint64_t last_us) {
    return first_us > last_us ? 0 : eventsIn(events_per_second, first_us, last_us);
}

ByteSource sceneSource(const Scene& scene, SensorClock clock, std::shared_ptr<SceneStats> stats) {
    auto player = std::make_shared<ScenePlayer>(scene, std::move(clock), std::move(stats));
    return [player](uint8_t* out, size_t n) { return player->read(out, n); };
}

SensorClock deviceSensorClock(int device_id) {
    // A stream already running when the clock is first read plays from then.
    struct Watch {
        bool primed = false;
        uint64_t starts = 0;
        uint64_t origin_ns = 0;
    };
    auto watch = std::make_shared<Watch>();
    return [device_id, watch]() -> std::optional<SensorTime> {
        Lock lock(state().mutex);
        Phys* phys = state().phys(device_id);
        if (!phys || !phys->attached) return std::nullopt;
        const RegisterFile& registers = phys->registers;
        Watch& w = *watch;
        if (!w.primed) {
            w.primed = true;
            w.starts = registers.time_base_starts;
            w.origin_ns = nowNs();
        }
        if ((registers.peek(kTimeBaseCtrl) & kTimeBaseEnable) == 0) return std::nullopt;
        const uint64_t origin = registers.time_base_starts == w.starts ? w.origin_ns : registers.time_base_origin_ns;
        return SensorTime{registers.time_base_starts, (nowNs() - origin) / 1000};
    };
}

std::unique_ptr<Generator> playScene(int device_id, const Scene& scene, uint8_t endpoint) {
    DataEndpoint data(device_id, endpoint);
    auto stats = std::make_shared<SceneStats>();
    {
        Lock lock(state().mutex);
        playedStats()[device_id] = stats;
    }
    return std::make_unique<SceneDevice>(device_id, endpoint, scene, std::move(stats));
}

std::optional<SceneStats> sceneStats(int device_id) {
    Lock lock(state().mutex);
    auto it = playedStats().find(device_id);
    if (it == playedStats().end()) return std::nullopt;
    return *it->second;
}

}  // namespace quorvix::sim
