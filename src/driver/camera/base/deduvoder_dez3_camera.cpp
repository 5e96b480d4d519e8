#include <quorvix/driver/camera/base/deduvoder_dez3_camera.h>

#include <utility>

namespace quorvix {

DeduvoderDez3Camera::DeduvoderDez3Camera(CameraDescription description) : Imx636Camera(std::move(description)) {}

// Ends the camera while the whole object exists, so its last report may call it.
DeduvoderDez3Camera::~DeduvoderDez3Camera() { endOfLife(); }

}  // namespace quorvix
