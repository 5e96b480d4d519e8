/*
 * Owns one libusb context for the object's lifetime: created in the constructor, which throws on
 * failure, and exited in the destructor.
 */
#include <quorvix/hal/common/lib_usb_context.h>

#include <stdexcept>

namespace quorvix {

LibUsbContext::LibUsbContext() {
    if (libusb_init(&ctx_) != 0) {
        ctx_ = nullptr;
        throw std::runtime_error("libusb_init failed");
    }
}

LibUsbContext::~LibUsbContext() {
    if (ctx_) libusb_exit(ctx_);
}

}  // namespace quorvix
