#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/sensor/sensor.h>

#include <memory>

namespace quorvix {

// The IMX636/IMX646 sensor: replays its fixed bring-up, start and stop register
// sequences and sets up the temperature measurement, the photocurrent mirror, the
// LIFO and the time base by named register fields. Bring-up takes about 2.5 s.
// As every Sensor, used from the thread that drives the camera: its lifecycle
// calls, one at a time.
class QUORVIX_EXPORT Imx6x6Sensor : public Sensor {
public:
    Imx6x6Sensor() = default;
    ~Imx6x6Sensor() override;

    // The interface argument is not used: all access goes through register_access_.
    // Answers 0 whenever register access is set, whatever the device answered.
    int init(std::shared_ptr<Interface> interface) override;
    // -1 (logged) when any operation of the start sequence failed to reach the device.
    int startStreaming() override;
    // Needs no init; the sensor can be started again afterwards.
    int stopStreaming() override;
    int getRawEventSizeBytes() const override;

    void temperatureInit();
    void controlLifo(bool enable, bool output_enable, bool counter_enable);
    void controlIphMirror(bool enable);
    void timeBaseConfig(bool external, bool master);
};

}  // namespace quorvix
