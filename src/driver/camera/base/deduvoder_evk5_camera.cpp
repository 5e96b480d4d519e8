#include <quorvix/driver/camera/base/deduvoder_evk5_camera.h>

#include <utility>

namespace quorvix {

DeduvoderEvk5Camera::DeduvoderEvk5Camera(CameraDescription description) : Imx636Camera(std::move(description)) {}

// Ends the camera while the whole object exists, so its last report may call it.
DeduvoderEvk5Camera::~DeduvoderEvk5Camera() { endOfLife(); }

}  // namespace quorvix
