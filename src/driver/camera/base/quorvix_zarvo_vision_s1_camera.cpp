#include <quorvix/driver/camera/base/quorvix_zarvo_vision_s1_camera.h>

#include <utility>

namespace quorvix {

QuorvixZarvoVisionS1Camera::QuorvixZarvoVisionS1Camera(CameraDescription description) : Imx636Camera(std::move(description)) {}

// Ends the camera while the whole object exists, so its last report may call it.
QuorvixZarvoVisionS1Camera::~QuorvixZarvoVisionS1Camera() { endOfLife(); }

}  // namespace quorvix
