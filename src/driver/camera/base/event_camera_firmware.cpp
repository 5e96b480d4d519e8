#include <quorvix/driver/camera/base/event_camera.h>

namespace quorvix {

bool EventCamera::firmwareUpgrade(const std::string& /*path*/) { return false; }

}  // namespace quorvix
