// Lists the cameras attached to this machine, one line each:
//   <serial> TAB <product> by <manufacturer>, USB <vid>:<pid>
//
//   list_cameras
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <cstdio>
#include <vector>

int main() {
    // The service finds the supported cameras on the USB bus; it opens none of them.
    quorvix::EvCameraService service;
    const std::vector<quorvix::CameraDescription> cameras = service.listCameras();
    if (cameras.empty()) {
        std::printf("no camera found\n");
        return 1;
    }
    for (const quorvix::CameraDescription& camera : cameras) {
        std::printf("%s\t%s by %s, USB %04x:%04x\n", camera.serial.c_str(), camera.product.c_str(),
                    camera.manufacturer.c_str(), camera.vid, camera.pid);
    }
    return 0;
}
