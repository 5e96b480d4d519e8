// The device side: what the simulated camera answers on endpoint 0 (standard
// and vendor requests) and on its bulk endpoints (control frames, data).
#include "sim/sim_state.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quorvix::sim {

namespace {

// ORed into an answer's property word to mark a failed command. An unknown command is answered
// with this bit alone and no payload.
constexpr uint32_t kFailureBit = 0x80000000u;

// Little-endian. Bytes past the end read as zero, so a short frame yields a partial value instead
// of an out-of-range read; for example, bytes {0x02, 0x01} at offset 0 give 0x0102.
uint32_t word(const std::vector<uint8_t>& bytes, std::size_t offset) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && offset + i < bytes.size(); ++i) value |= uint32_t(bytes[offset + i]) << (8 * i);
    return value;
}

void putWord(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value) {
    // Grows the frame with zeros when the word would lie past its end, so header words can be
    // written into an empty vector.
    if (bytes.size() < offset + 4) bytes.resize(offset + 4, 0);
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Builds header word 0 as the property and word 1 as the payload size in bytes, followed by the
// words. For example, frameOf(0x79, {v}) is 12 bytes with a size word of 4.
std::vector<uint8_t> frameOf(uint32_t property, const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes;
    putWord(bytes, 0, property);
    putWord(bytes, 4, static_cast<uint32_t>(4 * words.size()));
    for (std::size_t i = 0; i < words.size(); ++i) putWord(bytes, 8 + 4 * i, words[i]);
    return bytes;
}

void fixSize(std::vector<uint8_t>& answer) {
    // Recomputes the size word after bytes were appended beyond the built words. Anything shorter
    // than a header is left alone.
    if (answer.size() >= 8) putWord(answer, 4, static_cast<uint32_t>(answer.size() - 8));
}

// The first armed fault matching this exchange, consumed; null when none applies.
template <typename Fault, typename Match>
std::optional<Fault> takeFault(std::vector<Fault>& faults, Match&& matches) {
    // Each matching fault with skip left spends one skip and lets the search go on, so a later
    // matching fault can still fire on this exchange. times of 0 or less keeps a fault armed for
    // good. With skip 1 and times 1, the first match passes, and the second gets the fault and
    // erases it.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!matches(*it)) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        Fault fault = *it;
        if (it->times > 0 && --it->times == 0) faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

// Executes one request frame and builds the device's answer.
std::vector<uint8_t> answerFrame(Phys& phys, const std::vector<uint8_t>& request) {
    // The caller has already checked that the request is at least 8 bytes, so payload cannot wrap.
    // A wrong size word is recorded as a violation, but the frame is still executed.
    State& s = state();
    const uint32_t command = word(request, 0);
    const std::size_t payload = request.size() - 8;
    if (word(request, 4) != payload) {
        s.violation("request frame with a wrong size word: says " + std::to_string(word(request, 4)) + ", carries " +
                    std::to_string(payload));
    }
    switch (command) {
        case 0x00000072: {
            if (payload != 0) s.violation("serial request with a payload");
            std::vector<uint8_t> answer = frameOf(command, {});
            // The serial answer is the header plus the layout's raw serial payload, with its size
            // word fixed afterwards.
            answer.insert(answer.end(), phys.layout.serial_payload.begin(), phys.layout.serial_payload.end());
            fixSize(answer);
            return answer;
        }
        case 0x00000079:
            if (payload != 0) s.violation("version request with a payload");
            return frameOf(command, {phys.layout.firmware_version});
        case 0x00010102:
        case 0x40010102: {
            // Register frames carry three words: a zero, the address, and then the value for a
            // write or the word count for a read.
            if (payload != 12 || word(request, 8) != 0) {
                s.violation("malformed register frame");
                return frameOf(command | kFailureBit, {});
            }
            const uint32_t address = word(request, 12);
            const uint32_t third = word(request, 16);
            if (command == 0x40010102) {
                phys.registers.write(address, third, AccessPath::Frame);
                // A write echoes the zero, the address and the value it stored.
                return frameOf(command, {0, address, third});
            }
            // An answer longer than the host's buffer overflows its read, as on the wire.
            const uint32_t count = std::min<uint32_t>(third, 4096);
            std::vector<uint32_t> words = {0, address};
            for (uint32_t i = 0; i < count; ++i) {
                // Reads consecutive 32-bit registers. For example, count 2 at 0x100 reads 0x100
                // and 0x104 and gives a 16-byte payload.
                words.push_back(phys.registers.read(address + 4 * i, AccessPath::Frame));
            }
            return frameOf(command, words);
        }
        default:
            return frameOf(kFailureBit, {});
    }
}

// Every request is logged before any check, including frames too short to parse.
int commandOut(Phys& phys, const uint8_t* data, int length, int* transferred) {
    State& s = state();
    std::vector<uint8_t> request(data, data + length);
    phys.frame_log.push_back(request);
    // A frame shorter than its header is reported as fully sent but queues no answer, so the
    // host's next read waits out its timeout.
    if (request.size() < 8) {
        s.violation("request frame shorter than its header");
        if (transferred) *transferred = length;
        return 0;
    }
    const uint32_t command = word(request, 0);
    const bool is_register = (command == 0x00010102 || command == 0x40010102) && request.size() >= 16;
    const uint32_t address = is_register ? word(request, 12) : 0;
    // A fault with an address filter matches register frames only; a fault without filters matches
    // every frame.
    auto fault = takeFault(phys.frame_faults, [&](const FrameFault& f) {
        if (f.command && *f.command != command) return false;
        if (f.address && (!is_register || *f.address != address)) return false;
        return true;
    });
    // A send error reports nothing sent and queues no answer.
    if (fault && fault->kind == FrameFaultKind::SendError) {
        if (transferred) *transferred = 0;
        return static_cast<int>(fault->arg);
    }
    if (transferred) *transferred = length;

    PendingAnswer pending;
    // Only the last branch executes the request, so a CommandFailed or NotImplemented fault leaves
    // the registers untouched.
    if (fault && fault->kind == FrameFaultKind::CommandFailed) {
        pending.bytes = frameOf(command | kFailureBit, {});
    } else if (fault && fault->kind == FrameFaultKind::NotImplemented) {
        pending.bytes = frameOf(kFailureBit, {});
    } else {
        pending.bytes = answerFrame(phys, request);
    }
    if (fault) {
        std::vector<uint8_t>& a = pending.bytes;
        switch (fault->kind) {
            case FrameFaultKind::RecvError: pending.error = static_cast<int>(fault->arg); break;
            // The request was executed, but no answer is queued.
            case FrameFaultKind::NoAnswer: return 0;
            case FrameFaultKind::ZeroLength: a.clear(); break;
            case FrameFaultKind::LateAnswer:
                // The answer is stashed and delivered only after a read has timed out on it (see
                // commandIn).
                phys.late_pending = true;
                phys.late_answer = pending;
                return 0;
            case FrameFaultKind::Raw: a = fault->bytes; break;
            case FrameFaultKind::SizeWord: putWord(a, 4, static_cast<uint32_t>(fault->arg)); break;
            case FrameFaultKind::Truncate: a.resize(std::min<std::size_t>(a.size(), fault->arg)); break;
            case FrameFaultKind::PayloadBytes:
                a.resize(8 + static_cast<std::size_t>(fault->arg), 0);
                fixSize(a);
                break;
            case FrameFaultKind::Property: putWord(a, 0, static_cast<uint32_t>(fault->arg)); break;
            case FrameFaultKind::AddressEcho: putWord(a, 12, static_cast<uint32_t>(fault->arg)); break;
            case FrameFaultKind::DeviceWord: putWord(a, 8, static_cast<uint32_t>(fault->arg)); break;
            // The device goes away after accepting the frame, and no answer is queued.
            case FrameFaultKind::UnplugAfterSend: unplugLocked(phys); return 0;
            default: break;
        }
    }
    phys.answers.push_back(std::move(pending));
    // Wakes a commandIn that is waiting on answer_ready.
    s.notify();
    return 0;
}

// The caller holds lock, and the wait releases it while it blocks.
int commandIn(std::unique_lock<std::recursive_mutex>& lock, Phys& phys, uint8_t* data, int length, int* transferred,
              unsigned int timeout) {
    State& s = state();
    if (transferred) *transferred = 0;
    if (phys.answers.empty()) {
        // Nothing answers before the time-out (without one: before an answer or an unplug), as on the wire.
        const int generation = phys.generation;
        const auto ready = [&] { return !phys.answers.empty() || !phys.attached || phys.generation != generation; };
        if (timeout == 0) {
            // A timeout of 0 waits with no limit, for an answer, a detach or a generation change.
            s.answer_ready.wait(lock, ready);
        } else {
            s.answer_ready.wait_for(lock, std::chrono::milliseconds(timeout), ready);
        }
        if (!phys.attached || phys.generation != generation) return LIBUSB_ERROR_NO_DEVICE;
    }
    if (phys.answers.empty()) {
        // A late answer is queued here, so the read that times out does not get it but the next
        // read does.
        if (phys.late_pending) {
            phys.answers.push_back(std::move(phys.late_answer));
            phys.late_pending = false;
        }
        return LIBUSB_ERROR_TIMEOUT;
    }
    PendingAnswer answer = std::move(phys.answers.front());
    phys.answers.pop_front();
    // An injected receive error answers the error with 0 bytes transferred.
    if (answer.error != 0) return answer.error;
    const int n = std::min<int>(length, static_cast<int>(answer.bytes.size()));
    if (n > 0) std::memcpy(data, answer.bytes.data(), static_cast<std::size_t>(n));
    if (transferred) *transferred = n;
    // An answer longer than the buffer fills the buffer and answers OVERFLOW. For example, a
    // 20-byte answer read into 16 bytes copies 16 and reports 16.
    return static_cast<int>(answer.bytes.size()) > length ? LIBUSB_ERROR_OVERFLOW : 0;
}

// ---- endpoint 0 ---------------------------------------------------------------

std::vector<uint8_t> deviceDescriptorBytes(const DeviceSpec& layout) {
    // Standard 18-byte device descriptor: bcdUSB 3.00, class 0, ep0 size code 9, little-endian
    // vendor and product ids and bcdDevice, the three string indices, and one configuration.
    return {18,
            1,
            0x00,
            0x03,
            0,
            0,
            0,
            9,
            static_cast<uint8_t>(layout.vendor_id),
            static_cast<uint8_t>(layout.vendor_id >> 8),
            static_cast<uint8_t>(layout.product_id),
            static_cast<uint8_t>(layout.product_id >> 8),
            static_cast<uint8_t>(layout.bcd_device),
            static_cast<uint8_t>(layout.bcd_device >> 8),
            layout.i_manufacturer,
            layout.i_product,
            layout.i_serial_number,
            1};
}

int standardRequest(Phys& phys, uint8_t request_type, uint8_t request, uint16_t value, uint8_t* data,
                    uint16_t length) {
    // Only GET_DESCRIPTOR (device-to-host, request 6) is served; every other standard request
    // stalls.
    if (request_type != 0x80 || request != 6) return LIBUSB_ERROR_PIPE;
    std::vector<uint8_t> descriptor;
    const uint8_t type = static_cast<uint8_t>(value >> 8);
    const uint8_t index = static_cast<uint8_t>(value);
    if (type == 1) {
        // probe_fails makes the device descriptor stall while strings still answer.
        if (phys.probe_fails) return LIBUSB_ERROR_PIPE;
        descriptor = deviceDescriptorBytes(phys.layout);
    } else if (type == 3) {
        if (index == 0) {
            // Index 0 answers the language list, holding the single language id 0x0409.
            descriptor = {4, 3, 0x09, 0x04};
        } else {
            auto it = phys.layout.strings.find(index);
            if (it == phys.layout.strings.end()) return LIBUSB_ERROR_PIPE;
            // Each character becomes its low byte followed by 0. At most 126 characters are kept,
            // so bLength (2 + 2 per character) fits in a byte. For example, "AB" gives {6, 3, 'A',
            // 0, 'B', 0}.
            const std::size_t chars = std::min<std::size_t>(it->second.size(), 126);
            descriptor = {static_cast<uint8_t>(2 + 2 * chars), 3};
            for (std::size_t i = 0; i < chars; ++i) {
                descriptor.push_back(static_cast<uint8_t>(it->second[i]));
                descriptor.push_back(0);
            }
        }
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    // The descriptor is cut to the host's length, and the answer is the number of bytes given.
    const int n = std::min<int>(length, static_cast<int>(descriptor.size()));
    std::memcpy(data, descriptor.data(), static_cast<std::size_t>(n));
    return n;
}

int builtInVendorRequest(Phys& phys, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length) {
    const bool in = (request_type & 0x80) != 0;
    switch (request) {
        case 0xA0:
            if (!in || index != 0) return LIBUSB_ERROR_PIPE;
            // Reads one register per 4 bytes from address value on; a final partial word copies
            // only its low bytes. For example, length 6 reads value and value + 4 and copies 4 and
            // then 2 bytes.
            for (int offset = 0; offset < length; offset += 4) {
                const uint32_t v = phys.registers.read(value + uint32_t(offset), AccessPath::Vendor);
                for (int b = 0; b < 4 && offset + b < length; ++b) data[offset + b] = static_cast<uint8_t>(v >> (8 * b));
            }
            return length;
        case 0xA1:
            if (in || index != 0) return LIBUSB_ERROR_PIPE;
            // Only whole words are written, and trailing 1 to 3 bytes are ignored, yet the full
            // length is still answered.
            for (int offset = 0; offset + 4 <= length; offset += 4) {
                const uint32_t v = uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 |
                                   uint32_t(data[offset + 2]) << 16 | uint32_t(data[offset + 3]) << 24;
                phys.registers.write(value + uint32_t(offset), v, AccessPath::Vendor);
            }
            return length;
        case 0xA2: {
            if (!in || value != 0 || index != 0) return LIBUSB_ERROR_PIPE;
            const int n = std::min<int>(length, static_cast<int>(phys.calibration.size()));
            std::copy_n(phys.calibration.begin(), n, data);
            return n;
        }
        case 0xA3:
            if (in || value != 0 || index != 0) return LIBUSB_ERROR_PIPE;
            // Replaces the whole calibration blob with the bytes sent, whatever their length.
            phys.calibration.assign(data, data + length);
            return length;
        default: return LIBUSB_ERROR_PIPE;
    }
}

}  // namespace

int deviceControl(Phys& phys, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                  uint16_t length, unsigned int timeout) {
    ControlSetup setup{request_type, request, value, index, length, 0};
    // A control fault matches on request type and request, and an unset filter matches any.
    auto fault = takeFault(phys.control_faults, [&](const ControlFault& f) {
        return (!f.request_type || *f.request_type == request_type) && (!f.request || *f.request == request);
    });
    // An Error fault is logged and answered without the device seeing the request.
    if (fault && fault->kind == ControlFaultKind::Error) {
        setup.result = fault->arg;
        phys.control_log.push_back(setup);
        return fault->arg;
    }
    // The device works on its own copy; only the bytes that moved reach the host.
    std::vector<uint8_t> stage(length, 0);
    const bool in = (request_type & 0x80) != 0;
    // OUT data is copied into the stage; for IN, the stage starts zeroed.
    if (!in && length > 0) std::memcpy(stage.data(), data, length);
    int result = LIBUSB_ERROR_PIPE;
    // Standard and vendor types are served. Class (0x20) and reserved (0x60) requests keep the
    // PIPE answer.
    const int kind = request_type & 0x60;
    if (kind == 0x00) {
        result = standardRequest(phys, request_type, request, value, stage.data(), length);
    } else if (kind == 0x40) {
        auto handler = phys.vendor_handlers.find(request);
        if (handler != phys.vendor_handlers.end()) {
            // The handler is called through a copy, so the call does not rely on its map entry
            // staying in place while it runs.
            VendorHandler copy = handler->second;
            result = copy(value, index, stage.data(), length);
        } else if (!updaterControl(phys, request_type, request, value, index, stage.data(), length, timeout,
                                   &result)) {
            result = builtInVendorRequest(phys, request_type, request, value, index, stage.data(), length);
        }
    }
    // A Short fault caps a non-negative result at its argument, so fewer bytes reach the host.
    if (result >= 0 && fault && fault->kind == ControlFaultKind::Short) result = std::min(result, fault->arg);
    if (result > 0 && in) std::memcpy(data, stage.data(), static_cast<std::size_t>(result));
    setup.result = result;
    // Every control request that reaches the device is logged with its final result.
    phys.control_log.push_back(setup);
    return result;
}

int deviceBulk(std::unique_lock<std::recursive_mutex>& lock, Phys& phys, const EndpointSpec& endpoint,
               uint8_t* data, int length, int* transferred, unsigned int timeout) {
    // The endpoint's role and the direction bit must agree. For example, a CommandOut role on an
    // IN address falls through to the default below.
    const bool in = (endpoint.address & 0x80) != 0;
    switch (endpoint.role) {
        case EndpointRole::CommandOut:
            if (in) break;
            return commandOut(phys, data, length, transferred);
        case EndpointRole::CommandIn:
            if (!in) break;
            return commandIn(lock, phys, data, length, transferred, timeout);
        case EndpointRole::DataIn:
            if (!in) break;
            return dataEndpointRead(lock, phys, endpoint.address, data, length, transferred, timeout);
        case EndpointRole::None: break;
    }
    // A mismatched or role-less endpoint takes every OUT byte, and answers IN with TIMEOUT at once
    // and 0 bytes, without waiting for the timeout.
    if (transferred) *transferred = in ? 0 : length;
    return in ? LIBUSB_ERROR_TIMEOUT : 0;
}

}  // namespace quorvix::sim
