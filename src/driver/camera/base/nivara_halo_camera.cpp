#include <quorvix/driver/camera/base/nivara_halo_camera.h>

#include <utility>

namespace quorvix {

NivaraHaloCamera::NivaraHaloCamera(CameraDescription description) : Imx636Camera(std::move(description)) {}

// Ends the camera while the whole object exists, so its last report may call it.
NivaraHaloCamera::~NivaraHaloCamera() { endOfLife(); }

}  // namespace quorvix
