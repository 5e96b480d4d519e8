// Streams a camera and takes its events in batches of 10 ms of sensor time,
// waiting for each batch on this thread.
//
//   stream_batches <serial> [batches]
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <serial> [batches]\n", argv[0]);
        return 2;
    }
    const int batches = argc == 3 ? std::atoi(argv[2]) : 100;

    quorvix::EvCameraService service;
    std::shared_ptr<quorvix::ICamera> camera = service.open(argv[1]);
    if (!camera) {
        std::fprintf(stderr, "cannot open camera %s\n", argv[1]);
        return 1;
    }
    // Cut the stream every 10000 us; setBatchEventsNum would cut it by event count instead.
    camera->setBatchEventsTime(10000);
    if (!camera->start()) {
        std::fprintf(stderr, "cannot start the camera\n");
        return 1;
    }

    // getNextBatch blocks until the next batch is complete; completed batches
    // queue up, oldest first, for a loop that is busy for a moment. A span
    // without events is an empty batch. Once the camera is gone or its stream
    // broke off, the queued batches come, then false: that is the end.
    std::vector<quorvix::Event2D> batch;
    int received = 0;
    uint64_t events = 0, first_timestamp = 0, last_timestamp = 0;
    while (received < batches) {
        if (!camera->getNextBatch(batch)) {
            std::printf("%s after %d batches\n", camera->isConnected() ? "stream ended" : "camera unplugged", received);
            camera->close();
            return 1;
        }
        ++received;
        if (!batch.empty()) {
            if (events == 0) first_timestamp = batch.front().timestamp;
            last_timestamp = batch.back().timestamp;
            events += batch.size();
        }
        if (received % 10 == 0 && !batch.empty()) {
            std::printf("batch %d: %zu events from %.6f s to %.6f s\n", received, batch.size(),
                        static_cast<double>(batch.front().timestamp) / 1e6,
                        static_cast<double>(batch.back().timestamp) / 1e6);
        }
    }
    camera->stop();
    camera->close();
    std::printf("%d batches: %llu events from %.6f s to %.6f s\n", received, static_cast<unsigned long long>(events),
                static_cast<double>(first_timestamp) / 1e6, static_cast<double>(last_timestamp) / 1e6);
    return received == batches ? 0 : 1;
}
