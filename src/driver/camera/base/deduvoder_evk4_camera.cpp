#include <quorvix/driver/camera/base/deduvoder_evk4_camera.h>

#include <utility>

namespace quorvix {

DeduvoderEvk4Camera::DeduvoderEvk4Camera(CameraDescription description) : Imx636Camera(std::move(description)) {}

// Ends the camera while the whole object exists, so its last report may call it.
DeduvoderEvk4Camera::~DeduvoderEvk4Camera() { endOfLife(); }

}  // namespace quorvix
