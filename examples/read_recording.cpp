// Reads a RAW recording back without a camera: its time range and event
// count, a seek by event index to the middle event, and a seek by time to it
// with 10 ms of events read from there. With a PNG path, draws those 10 ms.
//
//   read_recording <file.raw> [picture.png]
#include <quorvix/driver/file_reader/ev_file_reader.h>

#include "event_image.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <file.raw> [picture.png]\n", argv[0]);
        return 2;
    }
    // Opening reads the header and loads the bookmark index beside the file
    // (.qvxidx), building it on the first open. A header cut short (a file
    // copied in part) throws, naming the file and the line.
    std::unique_ptr<quorvix::EvFileReader> reader = quorvix::EvFileReader::createFileReader(argv[1]);
    try {
        if (!reader || !reader->open()) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    quorvix::EvFileInfo info;
    uint64_t start = 0, end = 0, count = 0;
    reader->getFileMetadata(info);
    reader->getStartTime(start);
    reader->getEndTime(end);
    reader->getEventCount(count);
    std::printf("camera %s, %u x %u\n", info.serial_number.c_str(), info.width, info.height);
    std::printf("events from %.6f s to %.6f s, %llu events\n", static_cast<double>(start) / 1e6,
                static_cast<double>(end) / 1e6, static_cast<unsigned long long>(count));

    // The batches that reads return belong to the reader and are refilled by
    // its next read: copy what must outlive it.
    const std::shared_ptr<std::vector<quorvix::Event2D>> few = reader->readEventsFromEventIndex(count / 2, 3);
    std::printf("%zu events from event %llu on:\n", few->size(), static_cast<unsigned long long>(count / 2));
    for (const quorvix::Event2D& e : *few) {
        std::printf("  t=%llu us x=%u y=%u polarity=%u\n", static_cast<unsigned long long>(e.timestamp), e.x, e.y,
                    e.polarity);
    }

    // From the middle event rather than the middle of the time range, which
    // may fall in a quiet stretch of the scene.
    const uint64_t from = few->empty() ? start + (end - start) / 2 : few->front().timestamp;
    if (!reader->seekToTimestamp(from)) {
        std::fprintf(stderr, "cannot seek to %llu us\n", static_cast<unsigned long long>(from));
        return 1;
    }
    const std::vector<quorvix::Event2D> window = *reader->readEventsByTimeInterval(10000);
    std::printf("10 ms from %.6f s: %zu events\n", static_cast<double>(from) / 1e6, window.size());

    if (argc == 3) {
        example::EventImage image(reader->getWidth(), reader->getHeight());
        image.add(window.data(), window.data() + window.size());
        if (!image.savePng(argv[2])) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        std::printf("picture of those 10 ms: %s\n", argv[2]);
    }
    return window.empty() ? 1 : 0;
}
