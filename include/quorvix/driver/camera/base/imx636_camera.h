#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/export.h>
#include <quorvix/driver/camera/base/event_camera.h>
#include <quorvix/hal/data_stream/raw_event_stream_encoding_type.h>

#include <cstdint>
#include <memory>

namespace quorvix {

// A USB camera built around the IMX636/IMX646 sensor (1280 x 720). init brings it
// up: device link, register controller, sensor bring-up, streaming pipeline with
// its EVT 3.0 decoder, and the sensor tools; streaming is the streaming camera's.
// Created only as one of the model classes, held in shared ownership; its
// lifecycle operations take turns on the streaming camera's lock. Which threads
// may call what: the threading table in i_camera.h.
class QUORVIX_EXPORT Imx636Camera : public EventCamera {
public:
    static constexpr uint16_t kWidth = 1280;
    static constexpr uint16_t kHeight = 720;

    explicit Imx636Camera(CameraDescription description);
    ~Imx636Camera() override;

    bool isConnected() const override;
    uint16_t getWidth() override;
    uint16_t getHeight() override;
    RawEventStreamFormat getRawEventStreamFormat() override;

    // Whether the sensor identifies as an IMX636 and reports no fault.
    bool checkSensor();

protected:
    // Reuses a device link that still answers (after stop); only a dead link is
    // closed and replaced. Tools already in the map are kept.
    bool bringUp() override;

private:
    bool openLink();
    void buildTools();
    template <typename Tool>
    void addTool(ToolType type);
};

}  // namespace quorvix
