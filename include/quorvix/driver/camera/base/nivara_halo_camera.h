#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/driver/camera/base/imx636_camera.h>

#include <cstdint>

namespace quorvix {

// The Nivara Halo.
// It behaves as every IMX636 camera; its identifiers tell the camera service
// which USB devices it stands for. Which threads may call what: the threading
// table in i_camera.h, as for every camera.
class QUORVIX_EXPORT NivaraHaloCamera : public Imx636Camera {
public:
    static constexpr uint16_t vendor_id = 0x04B5;
    static constexpr uint16_t product_id = 0x0001;
    static constexpr InterfaceType interface_type = InterfaceType::USB;

    explicit NivaraHaloCamera(CameraDescription description);
    ~NivaraHaloCamera() override;
};

}  // namespace quorvix
