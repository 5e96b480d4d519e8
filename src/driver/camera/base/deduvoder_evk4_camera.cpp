#include <quorvix/driver/camera/base/deduvoder_evk4_camera.h>

#include <utility>

namespace quorvix {

DeduvoderEvk4Camera::DeduvoderEvk4Camera(CameraDescription description) : Imx636Camera(std::move(description)) {}

DeduvoderEvk4Camera::~DeduvoderEvk4Camera() = default;

}  // namespace quorvix
