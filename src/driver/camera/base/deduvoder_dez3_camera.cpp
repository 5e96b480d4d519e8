#include <quorvix/driver/camera/base/deduvoder_dez3_camera.h>

#include <utility>

namespace quorvix {

DeduvoderDez3Camera::DeduvoderDez3Camera(CameraDescription description) : Imx636Camera(std::move(description)) {}

DeduvoderDez3Camera::~DeduvoderDez3Camera() = default;

}  // namespace quorvix
