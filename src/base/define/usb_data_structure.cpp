/*
 * Builds and reads control frames: an 8-byte header holding a little-endian property word and a
 * payload-size word, followed by the payload. Requests are filled by pushing 32-bit words or
 * NUL-terminated strings. frame() refreshes the size word before the bytes are handed out.
 * swapReqAndAnswer then trades the buffer for the device's answer and checks its size and
 * property. After a successful swap, get32, get64 and getStrings read the answer's payload in
 * place.
 */
#include <quorvix/base/define/usb_data_structure.h>
#include <quorvix/base/logging/logger.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorvix {

namespace {

// The property word is at offset 0, the payload byte count at offset 4, and the payload starts at
// offset 8.
constexpr std::size_t kHeaderSize = 8;
// An answer whose property has this high bit set reports a failure rather than success.
constexpr uint32_t kFailureBit = 0x80000000u;

// Little-endian word at byte offset; bytes past the end read as zero, so a
// short answer never leads to a read outside the vector.
uint32_t wordAt(const std::vector<uint8_t>& bytes, std::size_t offset) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && offset + i < bytes.size(); ++i) {
        // Byte i lands in bits 8*i, so the bytes 01 02 03 04 read as 0x04030201.
        value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

void putWord(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value) {
    // No bounds check is made: the shown callers write only at offsets 0 and 4, which the
    // constructor sizes to exist.
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The size word starts at 0 and is only brought up to date by updateSize.
CtrlFrame::CtrlFrame(uint32_t property) : frame_(kHeaderSize, 0) { putWord(frame_, 0, property); }

CtrlFrame::~CtrlFrame() = default;

uint32_t CtrlFrame::getProperty() const { return wordAt(frame_, 0); }

void CtrlFrame::updateSize() {
    if (frame_.size() < kHeaderSize) throw std::length_error("payload resized to less than 0");
    // The size counts only the bytes after the header. For example, two pushed words make a
    // 16-byte frame and a size word of 8.
    putWord(frame_, 4, static_cast<uint32_t>(frame_.size() - kHeaderSize));
}

uint8_t* CtrlFrame::frame() {
    // Pushes made after this call are not counted until frame() or updateSize runs again. After a
    // swap with a short answer, this call throws length_error.
    updateSize();
    return frame_.data();
}

std::size_t CtrlFrame::frameSize() const { return frame_.size(); }

bool CtrlFrame::swapReqAndAnswer(std::vector<uint8_t>& answer) {
    // The request property is read before the swap, because the swap moves the request bytes into
    // the caller's vector.
    const uint32_t request = getProperty();
    frame_.swap(answer);

    const uint32_t size_word = wordAt(frame_, 4);
    // The difference is computed signed, so a short answer gives a negative count that no size
    // word can equal. For example, a 5-byte answer gives -3.
    const int64_t actual = static_cast<int64_t>(frame_.size()) - static_cast<int64_t>(kHeaderSize);
    if (frame_.size() < kHeaderSize || static_cast<int64_t>(size_word) != actual) {
        Logger::Instance().error(__FILE__, __LINE__, "size mismatch; expected %d, got %d",
                                 static_cast<int32_t>(size_word), static_cast<int32_t>(actual));
        return false;
    }
    const uint32_t property = getProperty();
    // A property equal to the bare failure bit means the command is not implemented. The request
    // with the bit set, such as 0x12 answered by 0x80000012, means the command failed.
    if (property == kFailureBit) {
        Logger::Instance().error(__FILE__, __LINE__, "command not implemented");
        return false;
    }
    if (property == (request | kFailureBit)) {
        Logger::Instance().error(__FILE__, __LINE__, "command failed");
        return false;
    }
    // On any false return, frame_ still holds the rejected answer.
    if (property == request) return true;
    Logger::Instance().error(__FILE__, __LINE__, "property mismatch; expected %d, got %d",
                             static_cast<int32_t>(request), static_cast<int32_t>(property));
    return false;
}

uint32_t CtrlFrame::payloadSize() const {
    if (frame_.size() < kHeaderSize) throw std::length_error("payload resized to less than 0");
    return static_cast<uint32_t>(frame_.size() - kHeaderSize);
}

// std::min keeps the pointer inside the buffer: a frame shorter than the header gives its end
// pointer.
uint8_t* CtrlFrame::payload() { return frame_.data() + std::min(frame_.size(), kHeaderSize); }

uint32_t CtrlFrame::get32(std::size_t index) const {
    // Only whole words count. A 10-byte payload holds words 0 and 1, so index 2 throws.
    if (index >= payloadSize() / 4) throw std::range_error("Ctrl frame vect index out of range");
    return wordAt(frame_, kHeaderSize + 4 * index);
}

uint64_t CtrlFrame::get64(std::size_t index) const {
    if (index >= payloadSize() / 8) throw std::range_error("Ctrl frame vect index out of range");
    const std::size_t offset = kHeaderSize + 8 * index;
    // The low word comes first. A 16-byte payload allows indexes 0 and 1.
    return static_cast<uint64_t>(wordAt(frame_, offset)) | (static_cast<uint64_t>(wordAt(frame_, offset + 4)) << 32);
}

void CtrlFrame::pushBack32(uint32_t value) {
    for (int i = 0; i < 4; ++i) frame_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void CtrlFrame::pushBack32(const std::vector<uint32_t>& values) {
    frame_.reserve(frame_.size() + 4 * values.size());
    for (uint32_t value : values) pushBack32(value);
}

// The first word fills bytes 8 to 11, so the strings begin at byte 12.
StringsCtrlFrame::StringsCtrlFrame(uint32_t property, uint32_t first_word) : CtrlFrame(property) {
    pushBack32(first_word);
}

void StringsCtrlFrame::pushBack(const std::string& text) {
    frame_.insert(frame_.end(), text.begin(), text.end());
    frame_.push_back(0);
}

std::vector<std::string> StringsCtrlFrame::getStrings() const {
    constexpr std::size_t kStringsOffset = 12;
    const std::size_t n = frame_.size();
    bool valid = true;
    // Every check runs, so a short answer that also lacks its terminator logs both errors before
    // the empty result is returned.
    if (n < kStringsOffset) {
        Logger::Instance().error(__FILE__, __LINE__, "TZ_TOO_SHORT");
        valid = false;
    } else if (n == kStringsOffset) {
        Logger::Instance().error(__FILE__, __LINE__, "TZ_TOO_SHORT, not enough space for NULL terminator");
        valid = false;
    }
    if (n > 0 && frame_.back() != 0) {
        Logger::Instance().error(__FILE__, __LINE__, "TZ_INVALID_ANSWER, compatible string shall be NULL-terminated");
        valid = false;
    }
    std::vector<std::string> strings;
    if (!valid) return strings;
    std::size_t start = kStringsOffset;
    // Each zero byte ends one string, so two zeros in a row yield an empty string. For example,
    // "ab\0\0" gives "ab" and "". The last byte is known to be zero, so no unterminated string is
    // left over.
    for (std::size_t i = kStringsOffset; i < n; ++i) {
        if (frame_[i] == 0) {
            strings.emplace_back(reinterpret_cast<const char*>(frame_.data()) + start, i - start);
            start = i + 1;
        }
    }
    return strings;
}

}  // namespace quorvix
