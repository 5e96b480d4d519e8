#include "sim/sim_scene.h"

#include "sim/sim_state.h"
#include "support/evt3_stream_builder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <random>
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

// Encodes the scene tick by tick (one tick per microsecond of sensor time)
// and hands the bytes out as the endpoint asks for them.
class ScenePlayer {
public:
    ScenePlayer(const Scene& scene, SensorClock clock, std::shared_ptr<SceneStats> stats)
        : scene_(scene), clock_(std::move(clock)), stats_(stats ? std::move(stats) : std::make_shared<SceneStats>()) {}

    size_t read(uint8_t* out, size_t n) {
        const std::optional<SensorTime> now = clock_();
        if (!now) {
            // The sensor stopped: what it had not sent yet is gone.
            discardPending();
            return kNoDataYet;
        }
        if (!started_ || now->epoch != epoch_) restart(now->epoch);
        while (pending_.size() - sent_ < n && next_us_ <= now->us) {
            if (now->us - next_us_ > kSceneBacklogUs) drop(now->us - kSceneBacklogUs - next_us_);
            encodeUntil(std::min(now->us, next_us_ + kStepUs - 1));
        }
        const size_t k = std::min(n, pending_.size() - sent_);
        if (k == 0) return kNoDataYet;
        std::memcpy(out, pending_.data() + sent_, k);
        sent_ += k;
        handed_out_ += k;
        creditSent();
        if (sent_ == pending_.size()) {
            pending_.clear();
            sent_ = 0;
        }
        return k;
    }

private:
    // The steps whose last byte has gone out.
    void creditSent() {
        SceneStats& st = *stats_;
        while (!steps_.empty() && steps_.front().end <= handed_out_) {
            const Step& step = steps_.front();
            st.bytes_sent += step.bytes;
            if (step.events > 0) {
                if (st.stream_events_sent == 0) st.first_us = step.first_us;
                st.last_us = step.last_us;
                st.events_sent += step.events;
                st.stream_events_sent += step.events;
            }
            steps_.pop_front();
        }
    }

    // The sensor's FIFO was full for this long: the events due then are lost.
    void drop(uint64_t ticks) {
        drop_due_ += scene_.events_per_second * 1e-6 * static_cast<double>(ticks);
        const auto lost = static_cast<uint64_t>(drop_due_);
        drop_due_ -= static_cast<double>(lost);
        stats_->events_dropped += lost;
        stats_->stream_events_dropped += lost;
        stats_->us_dropped += ticks;
        next_us_ += ticks;
    }

    void restart(uint64_t epoch) {
        started_ = true;
        epoch_ = epoch;
        next_us_ = 0;
        due_ = 0;
        drop_due_ = 0;
        discardPending();
        ++stats_->streams;
        stats_->first_us = stats_->last_us = 0;
        stats_->stream_events_sent = stats_->stream_events_dropped = 0;
        builder_ = test::Evt3StreamBuilder(kWidth, kHeight);
        builder_.setRecordEvents(false);
        rng_.seed(scene_.seed);
    }

    // What the sensor had not sent when its stream ended never leaves it.
    void discardPending() {
        pending_.clear();
        sent_ = 0;
        steps_.clear();
        handed_out_ = encoded_;
    }

    double uniform() { return static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0); }

    void encodeUntil(uint64_t last_us) {
        const double per_tick = scene_.events_per_second * 1e-6;
        const double half_length = scene_.bar_length / 2.0;
        const double half_width = scene_.bar_width / 2.0;
        const uint32_t period = scene_.trigger_period_us;
        Step step;
        for (uint64_t t = next_us_; t <= last_us; ++t) {
            due_ += per_tick;
            const auto count = static_cast<size_t>(due_);
            due_ -= static_cast<double>(count);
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
            } else if (t == 0 || (t >> 12) != (builder_.now() >> 12)) {
                builder_.time(t);  // the sensor's time-high words go on in a quiet scene
            }
            if (period > 0 && t % period == 0) {
                builder_.time(t).trigger(1, 0);
            } else if (period > 1 && t % period == period / 2) {
                builder_.time(t).trigger(0, 0);
            }
        }
        next_us_ = last_us + 1;
        const std::vector<uint8_t> bytes = test::evt3Bytes(builder_.takeWords());
        if (sent_ > 0) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent_));
            sent_ = 0;
        }
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        encoded_ += bytes.size();
        step.bytes = bytes.size();
        step.end = encoded_;
        steps_.push_back(step);
    }

    struct Step {
        uint64_t end = 0;  // encoded_ after its last byte
        uint64_t bytes = 0, events = 0, first_us = 0, last_us = 0;
    };

    Scene scene_;
    SensorClock clock_;
    bool started_ = false;
    uint64_t epoch_ = 0;
    uint64_t next_us_ = 0;  // the first tick not encoded yet
    double due_ = 0;        // the fraction of an event carried to the next tick
    test::Evt3StreamBuilder builder_{kWidth, kHeight};
    std::mt19937_64 rng_;
    std::vector<Event2D> tick_;
    std::vector<uint8_t> pending_;
    size_t sent_ = 0;
    // Bytes encoded and handed out over the player's life; the steps not yet wholly sent.
    uint64_t encoded_ = 0, handed_out_ = 0;
    std::deque<Step> steps_;
    double drop_due_ = 0;
    std::shared_ptr<SceneStats> stats_;
};

// The stats of the scene last played on each device, under the simulator's lock.
std::map<int, std::shared_ptr<SceneStats>>& playedStats() {
    static auto* by_device = new std::map<int, std::shared_ptr<SceneStats>>;
    return *by_device;
}

}  // namespace

ByteSource sceneSource(const Scene& scene, SensorClock clock, std::shared_ptr<SceneStats> stats) {
    auto player = std::make_shared<ScenePlayer>(scene, std::move(clock), std::move(stats));
    return [player](uint8_t* out, size_t n) { return player->read(out, n); };
}

SensorClock deviceSensorClock(int device_id) {
    // The writes to the time base register, followed through the access log.
    struct Watch {
        bool primed = false;
        size_t scanned = 0;
        bool enabled = false;
        uint64_t epoch = 0;
        uint64_t origin_ns = 0;
    };
    auto watch = std::make_shared<Watch>();
    return [device_id, watch]() -> std::optional<SensorTime> {
        Lock lock(state().mutex);
        Phys* phys = state().phys(device_id);
        if (!phys || !phys->attached) return std::nullopt;
        const std::vector<RegisterAccess>& log = phys->registers.log;
        Watch& w = *watch;
        if (!w.primed) {
            w.primed = true;
            w.scanned = log.size();
            w.enabled = (phys->registers.peek(kTimeBaseCtrl) & kTimeBaseEnable) != 0;
            w.epoch = w.enabled ? 1 : 0;
            w.origin_ns = nowNs();
        }
        if (log.size() < w.scanned) w.scanned = 0;  // the log was cleared
        for (; w.scanned < log.size(); ++w.scanned) {
            const RegisterAccess& access = log[w.scanned];
            if (access.kind != AccessKind::Write || access.address != kTimeBaseCtrl) continue;
            const bool enabled = (access.value & kTimeBaseEnable) != 0;
            if (enabled && !w.enabled) {
                ++w.epoch;
                w.origin_ns = access.time_ns;
            }
            w.enabled = enabled;
        }
        if (!w.enabled) return std::nullopt;
        return SensorTime{w.epoch, (nowNs() - w.origin_ns) / 1000};
    };
}

std::unique_ptr<Generator> playScene(int device_id, const Scene& scene, uint8_t endpoint) {
    DataEndpoint data(device_id, endpoint);
    auto stats = std::make_shared<SceneStats>();
    {
        Lock lock(state().mutex);
        playedStats()[device_id] = stats;
    }
    return data.startGenerator(sceneSource(scene, deviceSensorClock(device_id), stats), 0);
}

std::optional<SceneStats> sceneStats(int device_id) {
    Lock lock(state().mutex);
    auto it = playedStats().find(device_id);
    if (it == playedStats().end()) return std::nullopt;
    return *it->second;
}

}  // namespace quorvix::sim
