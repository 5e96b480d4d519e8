// Streams a camera for a few seconds: events and trigger edges arrive by
// callback, and the camera's statistics give a live line of events/s and MB/s.
//
//   stream_callbacks <serial> [seconds]
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <serial> [seconds]\n", argv[0]);
        return 2;
    }
    const int seconds = argc == 3 ? std::atoi(argv[2]) : 3;

    // Opening brings the sensor up; that takes a few seconds.
    quorvix::EvCameraService service;
    std::shared_ptr<quorvix::ICamera> camera = service.open(argv[1]);
    if (!camera) {
        std::fprintf(stderr, "cannot open camera %s\n", argv[1]);
        return 1;
    }

    // The callbacks run on the camera's own threads: keep them short.
    std::atomic<uint64_t> events{0}, triggers{0};
    std::atomic<uint64_t> first_timestamp{0}, last_timestamp{0};
    camera->registerEventBatchCallback([&](quorvix::Event2D* first, quorvix::Event2D* last) {
        if (events == 0) first_timestamp = first->timestamp;
        events += static_cast<uint64_t>(last - first);
        last_timestamp = (last - 1)->timestamp;
    });
    camera->registerTriggerInCallback([&](const quorvix::EventTriggerIn&) { ++triggers; });
    // Once a second: what arrived in that second.
    camera->setStatisticsCallback([](const quorvix::EvCameraStatisticInfo& s) {
        std::printf("\r%10.3f Mev/s %9.2f MB/s", static_cast<double>(s.events_count) / 1e6,
                    static_cast<double>(s.bandwidth_byte) / 1e6);
        std::fflush(stdout);
    });

    if (!camera->start()) {
        std::fprintf(stderr, "cannot start the camera\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    camera->stop();
    std::printf("\n%llu events and %llu trigger edges in %d s, from %.6f s to %.6f s of sensor time\n",
                static_cast<unsigned long long>(events.load()), static_cast<unsigned long long>(triggers.load()),
                seconds, static_cast<double>(first_timestamp.load()) / 1e6,
                static_cast<double>(last_timestamp.load()) / 1e6);
    camera->close();
    return events > 0 ? 0 : 1;
}
