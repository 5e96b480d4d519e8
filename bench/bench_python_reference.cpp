// The C++ reference for bench_python.py. It runs the paths that the Python
// module wraps, on the same stream or recording, and prints events or
// callbacks per second:
//   bench_python_reference batches   <stream file> <batches>
//   bench_python_reference callbacks <stream file> <seconds>
//   bench_python_reference read      <raw file>    <passes>
#include <quorvix/driver/camera/base/ev_camera_service.h>
#include <quorvix/driver/file_reader/ev_file_reader.h>

#include "sim/sim_data_endpoint_c.h"
#include "sim/usb_sim_c.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds elapsed since a point taken from the steady clock, so the rate figures cannot
// be disturbed by changes to the system time.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Reads the whole file into memory as raw bytes; the stream is opened in binary mode so no byte of
// the EVT 3.0 words is translated.
std::vector<uint8_t> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A camera streaming the file's EVT 3.0 words in a loop, as fast as transfers are submitted.
struct StreamingCamera {
    // Resets the simulator, adds one camera under the serial "QVX-BENCH" and opens it through the
    // service by that serial; the process exits with status 2 if the open fails, before any data
    // is generated. The generator then replays the given bytes for the camera.
    explicit StreamingCamera(const std::vector<uint8_t>& stream) {
        qvxsim_reset();
        const int device = qvxsim_add_camera(0, "QVX-BENCH");
        camera = service.open("QVX-BENCH");
        if (!camera) std::exit(2);
        generator = qvxsim_data_start_buffer(device, 0x82, stream.data(), static_cast<int64_t>(stream.size()), 1,
                                             0.0, 1 << 20);
    }
    // Closes the camera before its data generator is stopped. Members are destroyed in reverse
    // order after this body, so the camera pointer is released before the service that opened it.
    ~StreamingCamera() {
        camera->close();
        qvxsim_data_stop_generator(generator);
    }
    quorvix::EvCameraService service;
    std::shared_ptr<quorvix::ICamera> camera;
    int generator = 0;
};

// Counts events over `count` batches after three warm-up batches, so the start-up of the stream
// stays out of the timed loop.
int batches(const char* stream_path, int count) {
    StreamingCamera sc(readFile(stream_path));
    sc.camera->setBatchEventsNum(131072);
    sc.camera->start();
    std::vector<quorvix::Event2D> batch;
    for (int i = 0; i < 3; ++i) sc.camera->getNextBatch(batch);
    uint64_t events = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::vector<quorvix::Event2D> out;  // a new vector per batch, as the module makes
        sc.camera->getNextBatch(out);
        events += out.size();
    }
    std::printf("events_per_second %.0f\n", events / seconds(start));
    return 0;
}

// Counts event callbacks per second over `duration` seconds. The first 300 ms after start are not
// timed, and only the increase of `blocks` after that is divided by the time. `sink` only
// accumulates the event counts.
int callbacks(const char* stream_path, double duration) {
    StreamingCamera sc(readFile(stream_path));
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> sink{0};
    sc.camera->registerEventBatchCallback([&](quorvix::Event2D* first, quorvix::Event2D* last) {
        sink.fetch_add(static_cast<uint64_t>(last - first), std::memory_order_relaxed);
        blocks.fetch_add(1, std::memory_order_relaxed);
    });
    sc.camera->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t before = blocks.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    std::printf("callbacks_per_second %.0f\n", (blocks.load() - before) / seconds(start));
    return 0;
}

// Times `passes` full reads of a recording, each rewound to event 0 and read in pieces of up to
// 1,000,000 events until a null or empty result ends the pass.
int read(const char* raw_path, int passes) {
    auto reader = quorvix::EvFileReader::createFileReader(raw_path);
    if (!reader || !reader->open()) return 2;
    uint64_t events = 0;
    const auto start = Clock::now();
    for (int p = 0; p < passes; ++p) {
        reader->seekToEventIndex(0);
        while (true) {
            auto got = reader->readEvents(1000000);
            if (!got || got->empty()) break;
            events += got->size();
        }
    }
    std::printf("events_per_second %.0f\n", events / seconds(start));
    return 0;
}

}  // namespace

// Expects exactly three arguments: a mode, a file and a count. A count that is not a number reads
// as 0 through atoi or atof, and an unknown mode returns 1 without output.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s batches|callbacks|read <file> <count>\n", argv[0]);
        return 1;
    }
    const std::string mode = argv[1];
    if (mode == "batches") return batches(argv[2], std::atoi(argv[3]));
    if (mode == "callbacks") return callbacks(argv[2], std::atof(argv[3]));
    if (mode == "read") return read(argv[2], std::atoi(argv[3]));
    return 1;
}
