#include <quorvix/driver/camera/base/nivara_halo_camera.h>

#include <utility>

namespace quorvix {

NivaraHaloCamera::NivaraHaloCamera(CameraDescription description) : Imx636Camera(std::move(description)) {}

NivaraHaloCamera::~NivaraHaloCamera() = default;

}  // namespace quorvix
