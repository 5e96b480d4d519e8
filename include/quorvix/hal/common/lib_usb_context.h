#pragma once

#include <quorvix/base/define/export.h>

#include <libusb-1.0/libusb.h>

namespace quorvix {

// Owns one libusb context for its whole life. Held in shared ownership by every
// UsbDevice made from it, so it ends after the last of them. Thread-safe: the
// context may be used from any thread, as libusb's contexts are.
class QUORVIX_EXPORT LibUsbContext {
public:
    // Throws std::runtime_error "libusb_init failed".
    LibUsbContext();
    ~LibUsbContext();
    LibUsbContext(const LibUsbContext&) = delete;
    LibUsbContext& operator=(const LibUsbContext&) = delete;

    libusb_context* ctx() const { return ctx_; }

private:
    libusb_context* ctx_ = nullptr;
};

}  // namespace quorvix
