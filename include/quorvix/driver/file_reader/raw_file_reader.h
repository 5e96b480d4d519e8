#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/driver/file_reader/bookmark_index_file.h>
#include <quorvix/driver/file_reader/ev_file_reader.h>
#include <quorvix/hal/data_stream/decoder.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <istream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace quorvix {

// Reader of a RAW recording (text header, then EVT 3.0 words). `open` parses
// the header and loads the bookmark index beside the file, or rebuilds it;
// seeks restore the decoder at a bookmark and scan forward from there. Runs
// on its caller's thread and starts none; trigger callbacks run inside seeks
// and reads with the callback mutex held, and may not seek, read or export on
// this reader (refused) nor wait for it; (un)registering from them is deferred
// until the dispatch ends.
//
// A recording is read from its first word. The header's start timestamp is
// the clock of the first words when the data goes on from it (as an export's
// and a recording's do) or has no time high; otherwise times begin at the
// first time high, and the events before it, whose time cannot be known, are
// left out and counted in one warning at open.
class QUORVIX_EXPORT RawFileReader : public EvFileReader {
public:
    using Bookmark = FileBookmark;

    static constexpr uint64_t kBookmarkPeriodUs = BookmarkIndexFile::kBookmarkPeriodUs;
    static constexpr size_t kReadChunkBytes = 131072;
    static constexpr size_t kExportPieceBytes = 1048576;
    // Pieces of a chunk that reads of `wanted` events decode at a time.
    static constexpr size_t kMinPieceBytes = 64;
    static constexpr uint64_t kFewEvents = 256;
    static constexpr size_t kFewEventsPieceBytes = 1024;

    explicit RawFileReader(const std::string& path);
    ~RawFileReader() override;

    bool open() override;
    bool getStartTime(uint64_t& ts) override;
    bool getEndTime(uint64_t& ts) override;
    bool getEventCount(uint64_t& count) override;
    bool isEndReached() override;
    bool seekToTimestamp(uint64_t ts) override;
    bool seekToEventIndex(uint64_t index) override;
    uint64_t getCurrentTimestamp() override;
    uint64_t getCurrentEventIndex() override;
    std::shared_ptr<std::vector<Event2D>> readEvents(uint64_t count) override;
    std::shared_ptr<std::vector<Event2D>> readEventsFromTimestamp(uint64_t ts, uint64_t count) override;
    std::shared_ptr<std::vector<Event2D>> readEventsFromEventIndex(uint64_t index, uint64_t count) override;
    std::shared_ptr<std::vector<Event2D>> readEventsByTimeInterval(uint64_t interval_us) override;
    std::shared_ptr<std::vector<Event2D>> readEventsByTimeIntervalFromTimestamp(uint64_t ts,
                                                                                uint64_t interval_us) override;
    std::shared_ptr<std::vector<Event2D>> readEventsByTimeIntervalFromEventIndex(uint64_t index,
                                                                                 uint64_t interval_us) override;
    bool exportEventsToRaw(uint64_t start_ts, uint64_t end_ts, const std::string& path) override;
    uint32_t registerTriggerInCallback(std::function<void(const EventTriggerIn&)> callback) override;
    bool unregisterTriggerInCallback(uint32_t id) override;
    uint16_t getWidth() const override;
    uint16_t getHeight() const override;
    bool getDecodeStatistics(uint64_t& bytes, uint64_t& events) override;
    // The header's facts, with getEndTime's end and getEventCount's count.
    bool getFileMetadata(EvFileInfo& info) override;

    // Reads the RAW header at the stream's position (see readEvFileHeader).
    static bool readFileHeader(std::istream& in, EvFileInfo& info);
    static bool readFileHeader(std::ifstream& in, EvFileInfo& info);
    static uint8_t crc8(const std::vector<uint8_t>& data);

    // The index path of a recording: its last ".raw" replaced by ".qvxidx",
    // or ".qvxidx" appended when it has none, so it is never the recording.
    static std::string indexPathFor(const std::string& raw_path);

    bool getRawFileBookmark(uint64_t ts, Bookmark& out);
    bool getRawFileBookmarkByNEvents(uint64_t index, Bookmark& out);

private:
    // Defined by job: raw_file_reader_index.cpp (the bookmarks), _seek.cpp
    // (chunks, restores, seeks), _read.cpp (reads), _export.cpp (export).
    void initBookmark();
    void serializeBookmarkMap(const BookmarkMap& bookmarks, const std::string& path);
    bool checkBookmarksFromFile(const std::string& path);
    bool loadBookmarksFromFile(const std::string& path);
    // The words of the data's head that decide its time base.
    struct HeadWords {
        int first_low = -1;  // the first time low before the first time high
        bool high_found = false;
        uint64_t high_at = 0;  // the first time high, as the decoder takes words
        uint64_t high = 0;
        int low_after_high = -1;  // the last of the time lows right after it
    };
    // Where the data's times begin, the clock set there, and the first key.
    struct HeadBase {
        uint64_t untimed_end = 0;
        uint64_t clock = 0;
        uint64_t key = 0;
        bool operator==(const HeadBase& o) const {
            return untimed_end == o.untimed_end && clock == o.clock && key == o.key;
        }
    };
    // Defined in raw_file_reader_head.cpp: the one rule for the head of a file.
    void readHeadWords();
    HeadBase headBaseFor(uint64_t header_start) const;
    // The decoder as a continuous decode stands where the data's times begin.
    uint64_t restoreHead();
    // Whether a loaded index fits the recording's own words and head.
    bool bookmarksFitData(const BookmarkMap& bookmarks);
    // Decodes the rest of the current chunk, then further chunks, until `done`;
    // a read of `wanted` events (0: any number) decodes chunks piece by piece.
    // The result takes `room` events at most, the leftover what follows them.
    template <typename Done>
    bool readAndDecodeEvents(const Done& done, uint64_t wanted, size_t room);
    // The event callback: into sink_, past sink_room_ events into the leftover.
    void takeDecoded(const Event2D* first, const Event2D* last);
    void learnDensity(size_t bytes, uint32_t events);
    uint64_t bytesPerEventEstimate() const;

    BookmarkIndexSource indexSource() const;
    bool isFirstBookmark(const Bookmark& b) const;
    void restoreAt(const Bookmark& b);
    // Reads up to `size` bytes at the stream position into read_buffer_; answers the count.
    size_t readChunk(size_t size);
    // A chunk of at most kReadChunkBytes that ends at `end` at the latest.
    size_t readChunkTo(uint64_t end);
    // The chunks from the stream position to `end`, for scanClock.
    std::function<size_t(uint64_t&, uint8_t*&)> chunksTo(uint64_t end);
    // Decodes [from, to) of the file in chunks; answers the events decoded.
    uint64_t decodeRange(uint64_t from, uint64_t to);
    // Moves the stream only; the decoder already holds the state of `offset`.
    void setPosition(uint64_t offset, uint64_t event_index, uint64_t timestamp);
    void seekStream(uint64_t offset);
    void dispatchTrigger(const EventTriggerIn& trigger);
    // Refuses an operation started from one of this reader's trigger callbacks.
    bool reentered(const char* operation) const;
    // readEvents but for a single event that the leftover holds.
    __attribute__((noinline)) std::shared_ptr<std::vector<Event2D>> readEventsDecoding(uint64_t count);
    void takeLeftover(size_t count);
    void advanceIndex(size_t events);
    // Cuts the result to its first `keep` events; the rest becomes the leftover.
    void keepInResult(size_t keep);
    size_t leftoverSize() const { return leftover_events_->size() - leftover_head_; }

    std::unique_ptr<Decoder> decoder_;
    std::string raw_file_path_;
    std::string index_file_path_;
    std::ifstream file_stream_;
    std::vector<uint8_t> read_buffer_;
    int64_t data_start_offset_ = 0;
    std::shared_ptr<std::vector<Event2D>> decoded_events_;
    // Served from leftover_head_ on, so that taking from the front costs
    // nothing however small the reads are.
    std::shared_ptr<std::vector<Event2D>> leftover_events_;
    std::shared_ptr<std::vector<Event2D>> result_events_;
    uint64_t current_event_index_ = 0;
    uint64_t current_timestamp_ = 0;
    uint64_t start_timestamp_ = 0;
    uint64_t end_timestamp_ = 0;
    uint64_t total_events_ = 0;
    uint64_t decoded_bytes_ = 0;
    uint64_t decoded_event_count_ = 0;
    EvFileInfo file_info_;
    int64_t raw_file_size_ = 0;
    int64_t raw_modified_ns_ = 0;  // when open found the recording last modified
    std::unordered_map<uint32_t, std::function<void(const EventTriggerIn&)>> trigger_callbacks_;
    uint32_t next_callback_id_ = 0;
    std::mutex callback_mutex_;
    BookmarkMap bookmark_map_;
    std::map<uint64_t, uint64_t> event_count_map_;

    EVT3Decoder* evt3_;  // decoder_, as its concrete type
    // Where the event callback appends: decoded_events_, or the result while a read decodes.
    std::vector<Event2D>* sink_ = nullptr;
    size_t sink_room_ = SIZE_MAX;
    size_t leftover_head_ = 0;
    bool opened_ = false;
    BookmarkMap checked_index_;  // what the last successful check read, for the load
    std::string checked_index_path_;
    // Set while trigger callbacks run, by the thread that runs them.
    std::atomic<std::thread::id> dispatching_thread_{};
    struct DeferredRegistration {
        uint32_t id;
        bool add;
        std::function<void(const EventTriggerIn&)> callback;
    };
    std::vector<DeferredRegistration> deferred_;  // made from a callback, applied after it
    uint64_t stream_offset_ = 0;                  // where the next chunk is read
    uint64_t data_end_ = 0;                       // the last bookmark's offset
    HeadWords head_words_;
    HeadBase head_;  // for the header's start
    uint64_t untimed_events_ = 0;  // the events before head_.untimed_end
    // read_buffer_[chunk_pos_, chunk_end_) is read from the file but not yet
    // decoded; stream_offset_ is past it. Any seek drops it.
    size_t chunk_pos_ = 0;
    size_t chunk_end_ = 0;
    uint64_t density_bytes_ = 0;   // bytes and events decoded by reads, for
    uint64_t density_events_ = 0;  // the size of a small read's pieces
};

}  // namespace quorvix
