// Hands a streaming camera to the process's closer and ends the process while
// the closer closes it, as the first argument says: "return" from main, "exit",
// or "static" (a static object's destructor hands the camera over). The second
// says where the close is held as the process ends: "callback" (an event
// callback that the stop waits for) or "report" (a statistics report, the last
// one or one the stop waits for). Ends with status 3; a crash or a sanitizer's
// report ends it otherwise.
#include <quorvix/driver/camera/base/camera_closer.h>
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "sim/sim_data_endpoint.h"
#include "sim/usb_sim.h"
#include "support/evt3_stream_builder.h"

namespace {

using namespace quorvix;

constexpr int kStatus = 3;

// The stream's first event call (or a statistics report once the camera is
// handed over) waits until the process ends, so that the close waits for it
// then: the process ends while the close runs.
// Never destroyed: the callbacks use them on the closer's thread after the exit
// handlers ran, as any application's must when a close may outlive main.
struct Sync {
    std::mutex mutex;
    std::condition_variable changed;
    bool called = false;
    bool handed = false;
    bool reporting = false;
    bool ending = false;
};
Sync& g = *new Sync;

void letTheCallbackReturn() {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.ending = true;
    g.changed.notify_all();
}

// Made before main registers its exit handler, so destroyed after that handler ran.
struct HandOverAtExit {
    std::shared_ptr<ICamera> camera;
    ~HandOverAtExit() {
        if (camera) CameraCloser::instance().closeLater(std::move(camera));
    }
};
HandOverAtExit g_hand_over;

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string point = argc > 2 ? argv[2] : "callback";
    if (mode != "return" && mode != "exit" && mode != "static") return 2;
    if (point != "callback" && point != "report") return 2;
    const bool in_report = point == "report";
    const std::string serial = "EXIT00001";
    const std::shared_ptr<sim::Device> device = sim::addDevice(sim::cameraSpec(sim::Model::Evk4, serial));
    std::atexit(letTheCallbackReturn);
    auto service = std::make_unique<EvCameraService>();
    std::shared_ptr<ICamera> camera = service->open(serial);
    if (!camera) return 1;
    camera->registerEventBatchCallback([in_report](Event2D*, Event2D*) {
        std::unique_lock<std::mutex> lock(g.mutex);
        g.called = true;
        g.changed.notify_all();
        if (!in_report) g.changed.wait(lock, [] { return g.ending; });
    });
    camera->setStatisticsCallback([](const EvCameraStatisticInfo&) {
        std::unique_lock<std::mutex> lock(g.mutex);
        if (!g.handed) return;
        g.reporting = true;
        g.changed.notify_all();
        g.changed.wait(lock, [] { return g.ending; });
    });
    if (!camera->start()) return 1;
    test::Evt3StreamBuilder stream;
    stream.time(10).single(1, 1, 1);
    sim::DataEndpoint(device->id()).push(stream.bytes(), true);
    {
        std::unique_lock<std::mutex> lock(g.mutex);
        // Hang guard only: the event arrives within milliseconds.
        if (!g.changed.wait_for(lock, std::chrono::seconds(60), [] { return g.called; })) return 1;
    }
    service.reset();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.handed = true;
    }
    if (mode == "static") {
        g_hand_over.camera = std::move(camera);
        return kStatus;
    }
    CameraCloser::instance().closeLater(std::move(camera));
    if (in_report) {
        std::unique_lock<std::mutex> lock(g.mutex);
        // Hang guard only: the close's last report, or the next one it waits for, comes within a second.
        if (!g.changed.wait_for(lock, std::chrono::seconds(60), [] { return g.reporting; })) return 1;
    }
    if (mode == "exit") std::exit(kStatus);
    return kStatus;
}
