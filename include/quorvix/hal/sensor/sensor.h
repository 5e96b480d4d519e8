#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/common/interface.h>
#include <quorvix/hal/register/register_controller.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvix {

// The camera's view of its image sensor: bring it up, start and stop its event
// output. Owned by one camera and used from the thread that drives the camera;
// its waits block that thread. Operations answer 0 on success and -1 on failure.
class QUORVIX_EXPORT Sensor {
public:
    virtual ~Sensor();
    virtual int init(std::shared_ptr<Interface> interface) = 0;
    virtual int startStreaming() = 0;
    virtual int stopStreaming() = 0;
    virtual int getRawEventSizeBytes() const = 0;

    // Set by the camera, directly, before init; empty until then.
    std::shared_ptr<IRegisterAccess> register_access_;

protected:
    // Both log an error and do nothing without register access. Field results are dropped;
    // a sequence answers whether every operation reached the device.
    void writeRegisterField(const std::string& reg, const std::string& field, uint32_t value);
    bool applyRegisterOperationSequence(const std::vector<RegisterOperation>& ops);

    bool initialized_ = false;
};

}  // namespace quorvix
