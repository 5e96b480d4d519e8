#pragma once

#include <quorvix/base/define/export.h>
#include <quorvix/hal/common/interface.h>
#include <quorvix/hal/register/register.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvix {

// Kinds of raw register operations; any other value makes an operation do nothing.
enum RegisterOperationKind : int32_t {
    READ = 1,
    WRITE = 2,
    MASKED_WRITE = 3,
    DELAY = 4,
};

// One step of a raw register sequence. Fields the kind does not use are 0.
struct RegisterOperation {
    int32_t kind;       // RegisterOperationKind
    uint32_t address;   // register byte address
    uint32_t value;     // WRITE: the value; MASKED_WRITE: the new bits
    uint32_t mask;      // MASKED_WRITE: the bits replaced by value
    uint32_t delay_us;  // DELAY: waiting time in microseconds
};

// Register access as the sensor sees it. An implementation says which threads
// may call it; RegisterController's is thread-safe.
class QUORVIX_EXPORT IRegisterAccess {
public:
    virtual ~IRegisterAccess() = default;
    virtual bool writeRegisterField(const std::string& reg, const std::string& field, uint32_t value) = 0;
    // Applies every operation; true when each one reached the device.
    virtual bool applyRegisterOperationSequence(const std::vector<RegisterOperation>& ops) = 0;
};

// Name-keyed model of a static register table: registers by name, each with its
// fields by name, each field with its aliases by name. Owns copies of everything;
// built once and only read afterwards: thread-safe once built, never blocks.
class QUORVIX_EXPORT RegisterMap {
public:
    // Reads the first count entries of table in order. Throws std::runtime_error
    // on a field before any register or an alias before any field of its register.
    // The prefix is accepted and ignored.
    RegisterMap(const RegisterInfo* table, uint32_t count, std::string prefix);

    const std::map<std::string, Register>& registers() const { return registers_; }

private:
    std::map<std::string, Register> registers_;
};

// The one gateway between register names and the device link: resolves register,
// field and alias names and reads and writes the device; keeps no register values.
// Shared by the camera, the sensor and the tools for one camera initialisation.
// May be called from any thread; field read-modify-writes and masked writes are
// serialised by the controller, everything else relies on the link's own locking.
class QUORVIX_EXPORT RegisterController : public IRegisterAccess {
public:
    // interface must not be null. Errors of the table leave as exceptions.
    RegisterController(std::shared_ptr<Interface> interface, const RegisterInfo* table, uint32_t count,
                       std::string prefix);
    ~RegisterController() override;

    // Unknown register names throw std::runtime_error "RegisterController: Register not found",
    // unknown field names "Register: Field not found".
    bool readRegister(const std::string& name, uint32_t& value);
    bool writeRegister(const std::string& name, const uint32_t& value);
    // Read, modify, write. Answers false without writing when the read fails.
    bool writeRegisterField(const std::string& reg, const std::string& field, uint32_t value) override;
    // The field's value, also stored in value; 0 when the read fails.
    uint32_t readRegisterField(const std::string& reg, const std::string& field, uint32_t& value);
    // An alias the field lacks writes all bits of the field as 1.
    bool writeRegisterFieldByAlias(const std::string& reg, const std::string& field, const std::string& alias);

    // These answer false at once, without looking the name up, while the link is not connected.
    bool readRegisterWithControlTransfer(const std::string& name, uint32_t& value);
    bool writeRegisterWithControlTransfer(const std::string& name, uint32_t value);
    bool readRegisterWithControlTransfer(const std::string& name, uint8_t* data, uint16_t length);
    bool writeRegisterDataWithControlTransfer(const std::string& name, uint8_t* data, uint16_t length);

    // Skipped while the link is not connected. A masked write whose read fails
    // writes nothing. A delay blocks the caller. False when the device did not
    // take the operation (or it was skipped); a sequence goes on past a failed
    // one, so that a stop sequence does what it can.
    bool applyRegisterOperation(RegisterOperation op);
    bool applyRegisterOperationSequence(const std::vector<RegisterOperation>& ops) override;

private:
    const Register& findRegister(const std::string& name) const;
    static const Register::Field& findField(const Register& reg, const std::string& field);

    std::shared_ptr<Interface> interface_;
    RegisterMap register_map_;
    std::mutex read_modify_write_mutex_;
};

}  // namespace quorvix
