// Lists the attached USB cameras that carry the given vendor and product
// identifiers, with their serial numbers and descriptions.
//
//   find_usb_cameras <vid:pid> [<vid:pid> ...]     identifiers in hexadecimal, e.g. 04b4:00f4
#include <quorvix/hal/common/usb_interface.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// Reads each argument as a hexadecimal vid:pid pair and exits with 2 on any argument that does not
// give two numbers or gives one above 0xFFFF, and also when there are no arguments. All pairs go
// to findUsbCameras in one call. Every camera found is printed on one line, with its firmware
// version only when that is not empty. The exit code is 1 when nothing is found, otherwise 0.
int main(int argc, char** argv) {
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    for (int i = 1; i < argc; ++i) {
        unsigned vid = 0, pid = 0;
        if (std::sscanf(argv[i], "%x:%x", &vid, &pid) != 2 || vid > 0xFFFF || pid > 0xFFFF) {
            std::fprintf(stderr, "not a vid:pid pair: %s\n", argv[i]);
            return 2;
        }
        pairs.emplace_back(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
    }
    if (pairs.empty()) {
        std::fprintf(stderr, "usage: %s <vid:pid> [<vid:pid> ...]\n", argv[0]);
        return 2;
    }

    const std::vector<quorvix::CameraDescription> cameras = quorvix::UsbInterface::findUsbCameras(pairs);
    if (cameras.empty()) {
        std::printf("no camera found\n");
        return 1;
    }
    for (const quorvix::CameraDescription& camera : cameras) {
        std::printf("%04x:%04x serial %s, %s by %s", camera.vid, camera.pid, camera.serial.c_str(),
                    camera.product.c_str(), camera.manufacturer.c_str());
        if (!camera.firmware_version.empty()) std::printf(", firmware %s", camera.firmware_version.c_str());
        std::printf("\n");
    }
    return 0;
}
