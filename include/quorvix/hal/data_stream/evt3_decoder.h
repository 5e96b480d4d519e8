#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/data_stream/decoder.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvix {

namespace Evt3Raw {
// One 16-bit stream word, little-endian: type in bits 15..12, payload in
// bits 11..0. Byte-aligned so that any byte address of an input can hold one.
struct RawEvent {
    uint8_t low;
    uint8_t high;

    uint16_t word() const { return static_cast<uint16_t>(low | (high << 8)); }
    uint8_t type() const { return static_cast<uint8_t>(high >> 4); }
    uint16_t payload() const { return static_cast<uint16_t>(word() & 0x0FFF); }
};
static_assert(sizeof(RawEvent) == 2 && alignof(RawEvent) == 1, "RawEvent is one unaligned word");
}  // namespace Evt3Raw

enum class Evt3Path : uint8_t;
class Evt3PathChoice;

// Decoder of EVT 3.0 streams: state words (row, time, vector base) set the
// context of the event words that follow, and a group cut by the end of an
// input is carried to the next call. Events go out in blocks of up to 320
// from one fixed block. Owned by a pipeline or a file reader and driven by one
// thread at a time; the clock and its two "seen" flags may be read from any
// thread, and setCustomTriggerIn may be called from any thread.
class QUORVIX_EXPORT EVT3Decoder : public Decoder {
public:
    static constexpr size_t kBlockSize = 320;

    // The sixteen payload registers, indexed by word type; stored byte for byte in bookmarks.
    struct EVT3DecoderStatus {
        std::array<uint16_t, 16> last_payload{};
    };

    EVT3Decoder(uint16_t width, uint16_t height);
    ~EVT3Decoder() override;

    uint32_t decode(std::vector<uint8_t>& raw) override;
    uint32_t decode(void* begin, void* end) override;
    bool decodeTimestamp(void* begin, void* end) override;
    uint64_t getLastTimestamp() override;
    void setLastTimestamp(uint64_t& timestamp) override;
    uint8_t getRawEventSizeBytes() const override { return 2; }
    void setCustomTriggerIn(uint64_t timestamp) override;
    // The clock (a time high and a time low, once both were read), the row and
    // the vector base where they hold, and the words of a group cut by the end
    // of the last input.
    std::vector<uint8_t> restatingWords() const override;

    uint64_t getFirstTimestamp() const;
    EVT3DecoderStatus getDecodeStatus() const;
    // Restores the payload registers and the row and vector-base validity they
    // imply, so decoding resumes as a continuous decode would; drops a carried group.
    void setDecodeStatus(EVT3DecoderStatus status);
    // Resumes a stream at a point this decoder saw before: the status as
    // setDecodeStatus restores it, and a clock that counts as read from the
    // data (setLastTimestamp's does not), so getLastTimestamp answers it.
    void resume(EVT3DecoderStatus status, uint64_t clock);
    // The status to keep for a later resume: a row or vector base that is not
    // valid now is kept as one outside the sensor, so that it resumes as not valid.
    EVT3DecoderStatus getResumeStatus() const;
    // Whether resume(getResumeStatus(), clock) gives back this state: no group
    // carried and a clock read from the data.
    bool isResumable() const;
    // Back to the state of a new decoder (the software trigger stays armed).
    void reset();
    // The vector path this decoder runs, chosen per processor class when it is
    // made: "portable", "avx2", "avx512" (F, without VBMI2) or "avx512vbmi2".
    const char* vectorPath() const;
    // Why: the class and the measured reason, and whether buffers with few
    // event words go to the portable loop instead.
    const char* vectorPathReason() const;
    // How many buffers (decode calls with a whole word past a carried group)
    // each loop took, over the decoder's life: reset() keeps them.
    struct LoopBuffers {
        uint64_t vector_path = 0;    // the path vectorPath() names
        uint64_t portable_loop = 0;  // the portable word loop, by the per-buffer look or as the path
    };
    LoopBuffers loopBuffers() const;

private:
    using RawEvent = Evt3Raw::RawEvent;

    // Called only from the decoder's own source: hidden, so that the calls
    // from the word loop are direct, not through the shared library's table.
    __attribute__((noinline, visibility("hidden"))) void addEventToBuffer(Event2D* first, Event2D* last);
    __attribute__((visibility("hidden"))) int32_t decodeImpl(Evt3Path loop, const RawEvent*& cursor,
                                                             const RawEvent* end);
    // The word loop and the run of time lows and short rows it hands over to,
    // one of each per vector path; Path is one of the source's loop types.
    template <class Path>
    __attribute__((noinline, visibility("hidden"))) int32_t decodeWords(const RawEvent*& cursor, const RawEvent* end);
    // The word loop's state and its two long cases, inlined into it.
    struct WordState;
    template <class Path>
    void timeLowWord(WordState& state, uint16_t word);
    bool vectorGroup(WordState& state, uint16_t word, int32_t& missing);
    struct RowRun;
    template <class Path>
    __attribute__((visibility("hidden"))) void decodeRows(RowRun& run, const RawEvent* end);
    // The run of rows built for each path's instructions.
    struct VectorPaths;
    // Rare words, out of the hot loop.
    __attribute__((noinline, visibility("hidden"))) Event2D* flushBlock(Event2D* filled, uint64_t clock);
    // The storing rule for every stored-only type but the vector base, which the loop takes itself.
    __attribute__((noinline, visibility("hidden"))) void storeWord(uint16_t word);
    __attribute__((noinline, visibility("hidden"))) uint64_t timeHigh(uint64_t clock, uint16_t high);
    __attribute__((noinline, visibility("hidden"))) Event2D* externalTrigger(uint16_t word, Event2D* slot,
                                                                             uint64_t clock);
    __attribute__((noinline, visibility("hidden"))) void softwareTrigger(Event2D* slot, uint64_t clock, uint64_t armed);

    std::unique_ptr<Event2D[]> event_storage_;  // the block, with room to start it on a cache line
    Event2D* event_block_;
    Event2D* block_fill_;
    int32_t width_i32_;
    bool vector_base_valid_ = false;
    std::array<RawEvent, 4> carry_words_{};
    size_t carry_size_ = 0;
    int64_t carry_missing_ = 0;
    uint16_t width_;
    uint16_t height_;
    std::atomic<uint64_t> last_timestamp_{0};
    uint64_t first_timestamp_ = 0;
    std::atomic<bool> time_low_seen_{false};
    std::atomic<bool> time_high_seen_{false};
    bool first_timestamp_set_ = false;
    bool row_valid_ = false;
    bool row_kind_ok_ = false;
    EVT3DecoderStatus status_;
    uint64_t decoded_count_ = 0;
    std::atomic<uint64_t> custom_trigger_ts_{0};
    const Evt3PathChoice& path_choice_;  // the process's, for this build of the decoder
    Evt3Path vector_path_;
    LoopBuffers loop_buffers_;
};

static_assert(sizeof(EVT3Decoder::EVT3DecoderStatus) == 32, "the status is 16 words, stored as is");

}  // namespace quorvix
