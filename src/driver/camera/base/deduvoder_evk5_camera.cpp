#include <quorvix/driver/camera/base/deduvoder_evk5_camera.h>

#include <utility>

namespace quorvix {

DeduvoderEvk5Camera::DeduvoderEvk5Camera(CameraDescription description) : Imx636Camera(std::move(description)) {}

DeduvoderEvk5Camera::~DeduvoderEvk5Camera() = default;

}  // namespace quorvix
