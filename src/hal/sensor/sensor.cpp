/*
 * Base-class helpers that forward field writes and operation sequences to register_access_,
 * logging an error and doing nothing when it is unset.
 */
#include <quorvix/hal/sensor/sensor.h>

#include <quorvix/base/logging/logger.h>

namespace quorvix {

Sensor::~Sensor() = default;

// Reports nothing back, so a missing register_access_ shows only in the log.
void Sensor::writeRegisterField(const std::string& reg, const std::string& field, uint32_t value) {
    if (!register_access_) {
        Logger::Instance().error(__FILE__, __LINE__,
                                 "Sensor::writeRegisterField failed: no register access interface set");
        return;
    }
    register_access_->writeRegisterField(reg, field, value);
}

bool Sensor::applyRegisterOperationSequence(const std::vector<RegisterOperation>& ops) {
    if (!register_access_) {
        Logger::Instance().error(__FILE__, __LINE__,
                                 "Sensor::applyRegisterOperationSequence failed: no register access interface set");
        return false;
    }
    return register_access_->applyRegisterOperationSequence(ops);
}

}  // namespace quorvix
