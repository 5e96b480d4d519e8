#pragma once

#include <quorvix/base/define/export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvix {

// Command identifiers of the camera's control-frame protocol. An answer repeats
// the identifier; bit 31 marks a failure.
constexpr uint32_t CMD_GET_SERIAL = 0x00000072;
constexpr uint32_t CMD_GET_FIRMWARE_VERSION = 0x00000079;
constexpr uint32_t CMD_READ_REGISTER = 0x00010102;
constexpr uint32_t CMD_WRITE_REGISTER = 0x40010102;
// The answer word 0 of a command the device does not implement.
constexpr uint32_t CMD_NOT_IMPLEMENTED = 0x80000000;

// One request or answer of the command protocol on the bulk command endpoints:
// word 0 the command identifier, word 1 the payload size, then the payload, all
// little-endian. A frame is built as a request, exchanged by the device link,
// and then holds the answer. Not thread-safe; one owner at a time.
class QUORVIX_EXPORT CtrlFrame {
public:
    explicit CtrlFrame(uint32_t property);
    virtual ~CtrlFrame();

    // Word 0; on a frame shorter than 4 bytes, the bytes present, zero-extended.
    virtual uint32_t getProperty() const;
    // Writes the payload size into word 1; throws std::length_error on a frame
    // shorter than the 8 header bytes.
    virtual void updateSize();
    // The bytes to put on the wire, with word 1 filled in.
    virtual uint8_t* frame();
    virtual std::size_t frameSize() const;
    // Takes the answer in (the caller's vector receives the request bytes) and
    // checks it against the request; false, with one error line, on a bad answer.
    virtual bool swapReqAndAnswer(std::vector<uint8_t>& answer);

    uint32_t payloadSize() const;
    uint8_t* payload();  // byte 8 of the frame
    // Throw std::range_error past the payload.
    uint32_t get32(std::size_t index) const;
    uint64_t get64(std::size_t index) const;
    void pushBack32(uint32_t value);
    void pushBack32(const std::vector<uint32_t>& values);

protected:
    std::vector<uint8_t> frame_;
};

// A frame whose payload is one 32-bit word followed by NUL-terminated strings.
// Not thread-safe, as every frame: one owner at a time.
class QUORVIX_EXPORT StringsCtrlFrame : public CtrlFrame {
public:
    StringsCtrlFrame(uint32_t property, uint32_t first_word);

    void pushBack(const std::string& text);
    // The strings after the first payload word; empty, with error lines, when the
    // frame is too short or not NUL-terminated.
    std::vector<std::string> getStrings() const;
};

}  // namespace quorvix
