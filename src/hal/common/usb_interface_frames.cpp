// Control frames on the command endpoints: one request/answer exchange at a
// time per link, and the register accesses and firmware version built on it.
#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>

#include <cstdio>

namespace quorvix {

namespace {

// Each answer is read into a buffer of this size, and exchangeFrame then trims it to the bytes
// that arrived.
constexpr std::size_t kAnswerSize = 1024;
constexpr uint32_t kSendTimeoutMs = 1000;
constexpr uint32_t kReceiveTimeoutMs = 10000;
// Reads of a late answer after a failed receive; each ends at once when there is
// one, and the first that finds nothing ends the drain.
constexpr uint32_t kDrainTimeoutMs = 20;
// This caps the drain at 16 reads even when the device keeps answering, so a link that keeps
// sending cannot hold mutex_ for long.
constexpr int kDrainReadLimit = 16;

}  // namespace

// The frame goes out on the command OUT endpoint and one read follows on the command IN endpoint;
// kLost means the send or receive failed, kRejected means swapReqAndAnswer refused the answer, and
// kAnswered means the frame now holds the answer in place of the request. Callers hold mutex_ so
// that two exchanges never interleave on one link.
UsbInterface::Exchange UsbInterface::exchangeFrame(UsbDevice& device, CtrlFrame& frame, const char* send_failed,
                                                   const char* recv_failed) {
    std::vector<uint8_t> answer(kAnswerSize, 0);
    const UsbDeviceInfo& info = device.getInfo();
    const int size = static_cast<int>(frame.frameSize());
    int sent = 0;
    int result = device.bulkTransfer(info.command_out_endpoint, frame.frame(), size, &sent, kSendTimeoutMs);
    if (result != 0) {
        Logger::Instance().error(__FILE__, __LINE__, send_failed, libusb_error_name(result));
        return Exchange::kLost;
    }
    int received = 0;
    result = device.bulkTransfer(info.command_in_endpoint, answer.data(), static_cast<int>(answer.size()), &received,
                                 kReceiveTimeoutMs);
    // A zero-length answer counts as lost even when libusb reports success, and the drain runs in
    // that case too.
    if (result != 0 || received <= 0) {
        Logger::Instance().error(__FILE__, __LINE__, recv_failed, libusb_error_name(result), received);
        drainAnswers(device);
        return Exchange::kLost;
    }
    // Trimmed so the frame sees only the received bytes, not the zero fill after them.
    answer.resize(static_cast<std::size_t>(received));
    return frame.swapReqAndAnswer(answer) ? Exchange::kAnswered : Exchange::kRejected;
}

void UsbInterface::drainAnswers(UsbDevice& device) {
    // An answer that comes after its receive gave up would be taken for the
    // answer to the next request.
    std::vector<uint8_t> buffer(kAnswerSize);
    for (int read = 0; read < kDrainReadLimit; ++read) {
        int received = 0;
        const int result = device.bulkTransfer(device.getInfo().command_in_endpoint, buffer.data(),
                                               static_cast<int>(buffer.size()), &received, kDrainTimeoutMs);
        // A timeout or any other error ends the drain; LIBUSB_ERROR_OVERFLOW means something
        // longer than the buffer came in, so it counts as a read that found data and the loop goes
        // on.
        if (result != 0 && result != LIBUSB_ERROR_OVERFLOW) return;
    }
}

// device_mutex_ is held shared and is taken before mutex_, so the device cannot be closed
// mid-exchange, since closing needs it exclusively; only kAnswered gives true, so a rejected
// answer fails as a lost one does.
bool UsbInterface::transferFrame(CtrlFrame& frame) {
    std::shared_lock<std::shared_mutex> device_lock(device_mutex_);
    if (!deviceOpen(__FILE__, __LINE__)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return exchangeFrame(*usb_handle_, frame, "transferFrame: bulk send failed: %s",
                         "transferFrame: bulk recv failed: %s (sent=%d)") == Exchange::kAnswered;
}

bool UsbInterface::readRegister(uint32_t address, uint32_t& value) {
    CtrlFrame frame(CMD_READ_REGISTER);
    // The request words are 0, the address and a count of 1. The answer is read as word 1, the
    // echoed address, and word 2, the value, so 8 bytes are needed for the check and 12 for the
    // value. Word 0 is not compared here.
    frame.pushBack32({0, address, 1});
    if (!transferFrame(frame)) return false;
    if (frame.payloadSize() < 8) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    if (frame.get32(1) != address) {
        Logger::Instance().error(__FILE__, __LINE__, "Address mismatch");
        return false;
    }
    if (frame.payloadSize() < 12) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    value = frame.get32(2);
    return true;
}

bool UsbInterface::readRegister(uint32_t address, uint32_t* values, int count) {
    // A negative count is refused, while count 0 with null values is allowed: the answer's header
    // is checked and nothing is written.
    if (count < 0 || (count > 0 && !values)) return false;
    CtrlFrame frame(CMD_READ_REGISTER);
    frame.pushBack32({0, address, static_cast<uint32_t>(count)});
    if (!transferFrame(frame)) return false;
    if (frame.payloadSize() < 8) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    if (frame.get32(0) != 0) {
        Logger::Instance().error(__FILE__, __LINE__, "Device mismatch");
        return false;
    }
    if (frame.get32(1) != address) {
        Logger::Instance().error(__FILE__, __LINE__, "Address mismatch");
        return false;
    }
    // Each value needs 4 bytes after the two header words, so count 3 needs 4 × (3 + 2) = 20
    // bytes; the sum is done in 64 bits so that a large count cannot overflow it.
    if (static_cast<uint64_t>(frame.payloadSize()) < 4 * (static_cast<uint64_t>(count) + 2)) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    for (int i = 0; i < count; ++i) values[i] = frame.get32(static_cast<std::size_t>(i) + 2);
    return true;
}

bool UsbInterface::writeRegister(uint32_t address, uint32_t value) {
    CtrlFrame frame(CMD_WRITE_REGISTER);
    frame.pushBack32({0, address, value});
    if (!transferFrame(frame)) return false;
    if (frame.payloadSize() < 8) {
        Logger::Instance().error(__FILE__, __LINE__, "Not enough data in answer");
        return false;
    }
    // Success depends only on the echoed address; an answer naming another address gives false
    // even though the exchange went through.
    return frame.get32(1) == address;
}

std::string UsbInterface::fwGetVersion() { return fwGetVersionLocked(); }

// transferFrame takes both locks itself, so callers need to hold neither.
std::string UsbInterface::fwGetVersionLocked() {
    CtrlFrame frame(CMD_GET_FIRMWARE_VERSION);
    if (!transferFrame(frame)) {
        lastFwError = "Get app version transfer failed";
        return "unknown";
    }
    // The low three bytes become major.minor.patch and the top byte is ignored, so 0x00010203
    // gives "1.2.3". The longest text, "255.255.255", fits in 16 chars.
    const uint32_t word = frame.get32(0);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u", (word >> 16) & 0xFFu, (word >> 8) & 0xFFu, word & 0xFFu);
    return text;
}

}  // namespace quorvix
