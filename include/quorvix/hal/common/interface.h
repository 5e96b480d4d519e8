#pragma once

#include <quorvix/base/define/camera_types.h>
#include <quorvix/base/define/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvix {

// The device link through which everything above the USB layer talks to a
// camera. Every operation has a default, so a link overrides only what it
// supports. Links are always created in shared ownership as their concrete
// class (there is deliberately no virtual destructor), and are shared by the
// camera, the register controller and the streaming source. Thread-safe: those
// owners call a link from any thread, side by side, so a link serialises what
// must not interleave itself; the defaults keep no state.
class QUORVIX_EXPORT Interface {
public:
    virtual bool open() { return true; }
    virtual void close() {}
    virtual bool isOpen() const { return false; }
    virtual bool isConnected() const { return false; }
    virtual bool readRegister(uint32_t /*address*/, uint32_t& /*value*/) { return false; }
    virtual bool readRegister(uint32_t /*address*/, int /*count*/, std::vector<uint32_t>& /*values*/) { return false; }
    virtual bool writeRegister(uint32_t /*address*/, uint32_t /*value*/) { return false; }
    virtual bool readRegisterWithControlTransfer(uint32_t /*address*/, uint32_t& /*value*/) { return false; }
    virtual bool writeRegisterWithControlTransfer(uint32_t /*address*/, uint32_t /*value*/) { return false; }
    virtual bool readRegisterWithControlTransfer(uint32_t /*address*/, uint8_t* /*data*/, uint16_t /*length*/) {
        return false;
    }
    virtual bool writeRegisterWithControlTransfer(uint32_t /*address*/, uint8_t* /*data*/, uint16_t /*length*/) {
        return false;
    }
    virtual bool readCalibrationData(std::vector<uint8_t>& /*data*/) { return false; }
    virtual bool writeCalibrationFile(std::string /*path*/) { return false; }

protected:
    Interface() = default;
    explicit Interface(const CameraDescription& description)
        : interface_type_(description.interface_type), description_(description) {}
    ~Interface() = default;

    InterfaceType interface_type_ = InterfaceType::USB;
    CameraDescription description_;
};

}  // namespace quorvix
