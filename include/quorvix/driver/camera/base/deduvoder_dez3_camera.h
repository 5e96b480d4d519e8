#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/base/define/usb_camera_ids.h>
#include <quorvix/driver/camera/base/imx636_camera.h>

#include <cstdint>

namespace quorvix {

// The Deduvoder DEZ3 kit. Discovery also reads the firmware version of the devices
// that carry its identifiers.
// It behaves as every IMX636 camera; its identifiers tell the camera service
// which USB devices it stands for. Which threads may call what: the threading
// table in i_camera.h, as for every camera.
class QUORVIX_EXPORT DeduvoderDez3Camera : public Imx636Camera {
public:
    static constexpr uint16_t vendor_id = kDez3VendorId;
    static constexpr uint16_t product_id = kDez3ProductId;
    static constexpr InterfaceType interface_type = InterfaceType::USB;

    explicit DeduvoderDez3Camera(CameraDescription description);
    ~DeduvoderDez3Camera() override;
};

}  // namespace quorvix
