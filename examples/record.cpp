// Records a camera's raw stream to a RAW file for a few seconds.
//
//   record <serial> <file.raw> [seconds]
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s <serial> <file.raw> [seconds]\n", argv[0]);
        return 2;
    }
    const int seconds = argc == 4 ? std::atoi(argv[3]) : 2;

    quorvix::EvCameraService service;
    std::shared_ptr<quorvix::ICamera> camera = service.open(argv[1]);
    if (!camera) {
        std::fprintf(stderr, "cannot open camera %s\n", argv[1]);
        return 1;
    }
    if (!camera->start()) {
        std::fprintf(stderr, "cannot start the camera\n");
        return 1;
    }
    // The file gets a text header, the few words that restate the stream's
    // state where it begins, then the sensor's EVT 3.0 words as they arrive;
    // a thread of the camera writes them.
    if (!camera->startRecording(argv[2])) {
        std::fprintf(stderr, "cannot record to %s\n", argv[2]);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const bool complete = camera->stopRecording();
    camera->stop();
    camera->close();

    std::ifstream file(argv[2], std::ios::binary | std::ios::ate);
    std::printf("recorded %d s to %s: %lld bytes\n", seconds, argv[2], static_cast<long long>(file.tellg()));
    return complete ? 0 : 1;
}
