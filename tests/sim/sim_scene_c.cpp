// The scene's share of the C API (usb_sim_c.h).
#include "sim/sim_scene.h"
#include "sim/usb_sim_c.h"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

using namespace quorvix::sim;

namespace {

// Maps each device id to the player running on it; the mutex guards the map, and a second play on
// the same device replaces the entry, destroying the previous player.
struct Players {
    std::mutex mutex;
    std::map<int, std::unique_ptr<Generator>> by_device;
};

// Never destroyed: a player's stop takes the simulator's lock, which static
// destructors may no longer offer.
Players& players() {
    static Players* instance = new Players;
    return *instance;
}

}  // namespace

extern "C" {

int qvxsim_play_scene(int device, double events_per_second, double turns_per_second, uint32_t trigger_period_us) {
    // NaN fails both tests (NaN >= 0 is false, NaN != NaN), so a NaN or negative rate and a NaN
    // turn rate return -1; infinite turn rates pass.
    if (!(events_per_second >= 0) || !(turns_per_second == turns_per_second)) return -1;
    Scene scene;
    scene.events_per_second = events_per_second;
    scene.turns_per_second = turns_per_second;
    scene.trigger_period_us = trigger_period_us;
    try {
        // Built before the lock is taken; an unknown device throws here and the catch below turns
        // that into -1.
        std::unique_ptr<Generator> player = playScene(device, scene);
        std::lock_guard<std::mutex> guard(players().mutex);
        players().by_device[device] = std::move(player);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

int qvxsim_stop_scene(int device) {
    std::unique_ptr<Generator> player;
    {
        std::lock_guard<std::mutex> guard(players().mutex);
        auto it = players().by_device.find(device);
        if (it == players().by_device.end()) return -1;
        // The player leaves the map under the lock, but stop runs after the lock is released, so
        // other devices' calls never wait on it.
        player = std::move(it->second);
        players().by_device.erase(it);
    }
    player->stop();
    return 0;
}

int qvxsim_scene_stats(int device, uint64_t* events_sent, uint64_t* events_dropped, uint64_t* first_us,
                       uint64_t* last_us, uint64_t* stream_events_sent, uint64_t* stream_events_dropped) {
    // Empty until a scene was played on the device; null output pointers are skipped, so callers
    // fetch only what they need.
    const std::optional<SceneStats> played = sceneStats(device);
    if (!played) return -1;
    const SceneStats& s = *played;
    if (events_sent) *events_sent = s.events_sent;
    if (events_dropped) *events_dropped = s.events_dropped;
    if (first_us) *first_us = s.first_us;
    if (last_us) *last_us = s.last_us;
    if (stream_events_sent) *stream_events_sent = s.stream_events_sent;
    if (stream_events_dropped) *stream_events_dropped = s.stream_events_dropped;
    return 0;
}

uint64_t qvxsim_scene_events_in(double events_per_second, uint64_t first_us, uint64_t last_us) {
    return sceneEventsIn(events_per_second, first_us, last_us);
}

}  // extern "C"
