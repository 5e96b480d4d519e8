// A camera on the simulated bus from the start, for programs run as a user
// runs them (the demo, the examples): QUORVIX_SIM_SCENE set to a list such as
// "serial=QVXSIM0001,model=4,rate=2e6,turns=0.5,triggers=0" (or to "1" for
// these defaults) puts a camera of that model on the bus as the library
// loads, playing the rotating bar; "unplug=8" also pulls it out 8 s after the
// host first receives its events (timed from the load, it would follow how
// long the host takes to start, which a loaded machine stretches), and
// "stall=8" breaks its stream off with a stalled transfer at that time while
// it stays plugged in. The driver itself reads no environment.
//
// QUORVIX_SIM_REPORT=<file> writes, as the process ends, one line of what the
// camera sent and lost (the scene's and the data endpoint's counters), so that
// a test of a program can check its output against what it was sent rather
// than against the wall clock:
//   streams=1 events_sent=.. events_dropped=.. first_us=.. last_us=.. stream_events_sent=..
//   stream_events_dropped=.. bytes_transferred=.. bytes_dropped=.. gaps_us=none|first-last,...
#include "sim/sim_data_endpoint_c.h"
#include "sim/sim_scene.h"
#include "sim/usb_sim_c.h"

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct SceneCamera {
    std::string serial = "QVXSIM0001";
    int model = 4;  // the Zarvo Vision S1
    double rate = 2e6;
    double turns = 0.5;
    long triggers = 0;
    double unplug_after_s = -1;  // never
    double stall_after_s = -1;   // never
};

bool parse(const std::string& text, SceneCamera& camera) {
    if (text == "1") return true;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        char* end = nullptr;
        if (key == "serial" && !value.empty()) {
            camera.serial = value;
            continue;
        }
        if (key == "model") {
            camera.model = static_cast<int>(std::strtol(value.c_str(), &end, 10));
        } else if (key == "rate") {
            camera.rate = std::strtod(value.c_str(), &end);
        } else if (key == "turns") {
            camera.turns = std::strtod(value.c_str(), &end);
        } else if (key == "triggers") {
            camera.triggers = std::strtol(value.c_str(), &end, 10);
        } else if (key == "unplug") {
            camera.unplug_after_s = std::strtod(value.c_str(), &end);
        } else if (key == "stall") {
            camera.stall_after_s = std::strtod(value.c_str(), &end);
        }
        if (end == nullptr || end == value.c_str() || *end != '\0') {
            std::fprintf(stderr, "QUORVIX_SIM_SCENE: cannot use '%s'\n", item.c_str());
            return false;
        }
    }
    return true;
}

struct LoadSceneCamera {
    LoadSceneCamera() {
        const char* text = std::getenv("QUORVIX_SIM_SCENE");
        if (text == nullptr || *text == '\0') return;
        SceneCamera camera;
        if (!parse(text, camera)) return;
        const int id = qvxsim_add_camera(camera.model, camera.serial.c_str());
        if (id < 0 || camera.triggers < 0 || camera.triggers > 0xFFFFFFFFL ||
            qvxsim_play_scene(id, camera.rate, camera.turns, static_cast<uint32_t>(camera.triggers)) != 0) {
            std::fprintf(stderr, "QUORVIX_SIM_SCENE: cannot play '%s'\n", text);
            return;
        }
        id_ = id;
        if (camera.unplug_after_s >= 0 || camera.stall_after_s >= 0) {
            const bool unplug = camera.unplug_after_s >= 0;
            const auto delay = std::chrono::duration<double>(unplug ? camera.unplug_after_s : camera.stall_after_s);
            unplugger_ = std::thread([this, id, delay, unplug] {
                auto received = [id] {
                    uint64_t bytes = 0;
                    return qvxsim_data_stats(id, 0x82, nullptr, &bytes, nullptr, nullptr, nullptr, nullptr,
                                             nullptr) == 0 &&
                           bytes > 0;
                };
                std::unique_lock<std::mutex> lock(mutex_);
                while (!received()) {
                    if (cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return leaving_; })) return;
                }
                if (cv_.wait_for(lock, delay, [this] { return leaving_; })) return;
                if (unplug) {
                    qvxsim_unplug(id);
                } else {
                    qvxsim_data_fail_now(id, 0x82, LIBUSB_TRANSFER_STALL);
                }
            });
        }
    }
    ~LoadSceneCamera() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            leaving_ = true;
        }
        cv_.notify_all();
        if (unplugger_.joinable()) unplugger_.join();
        if (id_ >= 0) report(id_);
    }

private:
    static void report(int id) {
        const char* path = std::getenv("QUORVIX_SIM_REPORT");
        if (path == nullptr || *path == '\0') return;
        const std::optional<quorvix::sim::SceneStats> scene = quorvix::sim::sceneStats(id);
        uint64_t transferred = 0, dropped = 0;
        qvxsim_data_stats(id, 0x82, nullptr, &transferred, nullptr, nullptr, nullptr, nullptr, nullptr);
        qvxsim_data_losses(id, 0x82, &dropped, nullptr);
        std::FILE* file = std::fopen(path, "w");
        if (file == nullptr || !scene) {
            std::fprintf(stderr, "QUORVIX_SIM_REPORT: cannot write %s\n", path);
            if (file != nullptr) std::fclose(file);
            return;
        }
        const quorvix::sim::SceneStats& s = *scene;
        std::fprintf(file,
                     "streams=%llu events_sent=%llu events_dropped=%llu first_us=%llu last_us=%llu "
                     "stream_events_sent=%llu stream_events_dropped=%llu bytes_transferred=%llu bytes_dropped=%llu",
                     static_cast<unsigned long long>(s.streams), static_cast<unsigned long long>(s.events_sent),
                     static_cast<unsigned long long>(s.events_dropped), static_cast<unsigned long long>(s.first_us),
                     static_cast<unsigned long long>(s.last_us), static_cast<unsigned long long>(s.stream_events_sent),
                     static_cast<unsigned long long>(s.stream_events_dropped),
                     static_cast<unsigned long long>(transferred), static_cast<unsigned long long>(dropped));
        // The spans of sensor time the stream lost, first-last microsecond, comma-separated.
        std::fprintf(file, " gaps_us=");
        if (s.stream_gaps_us.empty()) std::fprintf(file, "none");
        for (size_t i = 0; i < s.stream_gaps_us.size(); ++i) {
            std::fprintf(file, "%s%llu-%llu", i == 0 ? "" : ",", static_cast<unsigned long long>(s.stream_gaps_us[i].first),
                         static_cast<unsigned long long>(s.stream_gaps_us[i].second));
        }
        std::fprintf(file, "\n");
        std::fclose(file);
    }

    int id_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool leaving_ = false;
    std::thread unplugger_;
};

const LoadSceneCamera load_scene_camera;

}  // namespace
