// Firmware upgrade of the camera's USB controller: the camera stops, the link
// flashes the image, and the camera closes because the device re-enumerates.
#include <quorvix/driver/camera/base/event_camera.h>

#include <quorvix/base/logging/logger.h>
#include <quorvix/hal/common/usb_interface.h>

#include "base/utility/path_check.h"
#include <memory>

namespace quorvix {

bool EventCamera::firmwareUpgrade(const std::string& path) {
    // Before the stream is stopped for the upgrade.
    if (refusedPath(path, "firmwareUpgrade")) return false;
    return endingStream("firmwareUpgrade", [&](LastReport& last) { return upgradeLocked(path, last); });
}

bool EventCamera::upgradeLocked(const std::string& path, LastReport& last) {
    // Held to the end: the close below drops the camera's own share.
    const std::shared_ptr<UsbInterface> usb = std::dynamic_pointer_cast<UsbInterface>(link());
    if (!usb) return false;
    if (status_.load() == STARTED && !stopLocked(OwnThread::kNone, last)) {
        Logger::Instance().error(__FILE__, __LINE__, "Failed to stop camera before firmware upgrade.");
        return false;
    }
    Logger::Instance().info(__FILE__, __LINE__, "Current firmware version: %s", usb->fwGetVersion().c_str());
    if (!usb->fwUpgrade(path, true, true, {})) return false;
    if (!closeLocked(OwnThread::kNone, last)) {
        Logger::Instance().warn(__FILE__, __LINE__, "Firmware upgrade succeeded, but camera state cleanup failed.");
    }
    Logger::Instance().info(__FILE__, __LINE__,
                            "Firmware upgrade succeeded. Re-open the camera after USB re-enumeration.");
    return true;
}

}  // namespace quorvix
