// An application of the installed package on the simulated camera, with every
// supported model on the bus and each refused for access, as a device node is
// without the kit's udev rule. Discovery's lines go to standard error, which
// check_install.sh reads; the status says whether any camera was listed.
#include <quorvix/driver/camera/base/ev_camera_service.h>

#include <dlfcn.h>
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <string>

int main() {
    // The simulated camera is the libusb the library loaded; its C API is found there.
    using AddCamera = int (*)(int model, const char* serial);
    using SetOpenError = int (*)(int device, int code);
    const auto add = reinterpret_cast<AddCamera>(dlsym(RTLD_DEFAULT, "qvxsim_add_camera"));
    const auto refuse = reinterpret_cast<SetOpenError>(dlsym(RTLD_DEFAULT, "qvxsim_set_open_error"));
    if (add == nullptr || refuse == nullptr) {
        std::fputs("access_refused: not run on the simulated camera\n", stderr);
        return 2;
    }
    for (int model = 0; model < 5; ++model) {
        if (refuse(add(model, ("ACCESS0000" + std::to_string(model)).c_str()), LIBUSB_ERROR_ACCESS) != 0) return 2;
    }
    quorvix::EvCameraService service;
    return service.listCameras().empty() ? 0 : 1;
}
