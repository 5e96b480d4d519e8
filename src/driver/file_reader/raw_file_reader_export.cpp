#include <quorvix/driver/file_reader/raw_file_reader.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/base/utility/ev_file_header.h>

#include "driver/file_reader/raw_stream_scan.h"
#include "base/utility/path_check.h"
#include "hal/data_stream/evt3_words.h"

#include <algorithm>
#include <filesystem>
#include <vector>

// The export of a time range: a header of its own and the recording's bytes
// between the two seeks, copied as they are.
namespace quorvix {

bool RawFileReader::exportEventsToRaw(uint64_t start_ts, uint64_t end_ts, const std::string& path) {
    if (reentered("exportEventsToRaw") || refusedPath(path, "exportEventsToRaw")) return false;
    Logger& log = Logger::Instance();
    // Writing onto the recording or its index would destroy what is read.
    std::error_code ec;
    for (const std::string& own : {raw_file_path_, index_file_path_}) {
        if (std::filesystem::equivalent(path, own, ec) || (!ec && path == own)) {
            log.error(__FILE__, __LINE__, "Failed to open output file: %s.", path.c_str());
            return false;
        }
    }

    uint64_t end_offset = 0;
    if (seekToTimestamp(end_ts)) {
        end_offset = stream_offset_;
    } else if (end_ts < start_timestamp_) {
        // An end before the recording holds none of it, not all of it.
        end_offset = static_cast<uint64_t>(data_start_offset_);
    } else {
        log.warn(__FILE__, __LINE__, "No end timestamp found. Exporting until end of file.");
        end_offset = data_end_;
    }
    const bool start_found = seekToTimestamp(start_ts);
    uint64_t start_offset = stream_offset_;
    const uint64_t data_start = static_cast<uint64_t>(data_start_offset_);
    if (!start_found && start_ts > end_timestamp_) {
        // A start after the recording holds none of it, not all of it.
        start_offset = data_end_;
    } else if (!start_found) {
        log.warn(__FILE__, __LINE__, "No start timestamp found. Exporting from beginning of file.");
        start_offset = data_start;
    }
    // With no timed event before the start, the export begins at the first
    // data byte, so that an export from the start holds every byte there;
    // one that ends before the times begin holds no event.
    if (start_offset <= head_.untimed_end) start_offset = data_start;
    if (end_offset <= head_.untimed_end) end_offset = data_start;
    // Within the data, the row and the vector base that hold at the start are
    // restated before the copied words, which may rely on them.
    std::vector<uint8_t> state_words;
    if (start_offset != data_start) {
        const EVT3Decoder::EVT3DecoderStatus status = evt3_->getResumeStatus();
        Evt3Raw::appendContextWords(state_words, status.last_payload[Evt3Raw::kRowAddress],
                                    status.last_payload[Evt3Raw::kVectorBase], kDecoderWidth, kDecoderHeight);
    }
    // Afterwards the reader stands where the start seek put it, or at the
    // start of the data when there was none, whatever happened in between.
    auto reposition = [&] {
        if (start_found) {
            seekStream(start_offset);
        } else if (!bookmark_map_.empty()) {
            const Bookmark& first = bookmark_map_.begin()->second;
            const uint64_t timestamp = current_timestamp_;
            restoreAt(first);
            setPosition(stream_offset_, first.event_count, timestamp);
        }
    };
    log.info(__FILE__, __LINE__, "extract event start time: %llu, end time: %llu",
             static_cast<unsigned long long>(start_ts), static_cast<unsigned long long>(end_ts));
    if (start_offset > end_offset) {
        log.error(__FILE__, __LINE__, "Start time must be less than or equal to end time.");
        reposition();
        return false;
    }
    if (start_offset == end_offset) {
        log.error(__FILE__, __LINE__, "There is no data in the interval.");
        reposition();
        return false;
    }

    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        log.error(__FILE__, __LINE__, "Failed to open output file: %s.", path.c_str());
        reposition();
        return false;
    }
    EvFileInfo info = file_info_;
    info.start_timestamp = start_ts;
    if (start_offset == data_start && !(headBaseFor(start_ts) == head_)) {
        // The copied head would read back on another time base than here.
        info.start_timestamp = file_info_.start_timestamp;
    }
    const std::string header = generateEvFileHeader(info);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(state_words.data()), static_cast<std::streamsize>(state_words.size()));

    seekStream(start_offset);
    std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(kExportPieceBytes, end_offset - start_offset)));
    bool ok = true;
    for (uint64_t left = end_offset - start_offset; ok && left > 0;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.size(), left));
        file_stream_.read(piece.data(), static_cast<std::streamsize>(size));
        if (file_stream_.gcount() != static_cast<std::streamsize>(size)) {
            log.error(__FILE__, __LINE__, "Failed to read expected bytes from input file.");
            ok = false;
            break;
        }
        out.write(piece.data(), static_cast<std::streamsize>(size));
        if (!out) {
            log.error(__FILE__, __LINE__, "Failed to write to output file: %s", path.c_str());
            ok = false;
            break;
        }
        left -= size;
    }
    if (ok) {
        // Data that the close cannot flush is lost: that is a failed export.
        out.close();
        if (out.fail()) {
            log.error(__FILE__, __LINE__, "Failed to write to output file: %s", path.c_str());
            ok = false;
        }
    }
    reposition();
    return ok;
}

}  // namespace quorvix
