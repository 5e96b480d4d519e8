/*
 * Resolves register and field names to addresses and bit ranges, then performs each access through
 * a shared Interface. RegisterMap builds the name lookup once from a flat table.
 * RegisterController looks names up on every call, throws for unknown ones, and passes plain
 * addresses to the interface. Field writes are read-modify-write cycles serialized by one mutex,
 * which also guards masked writes in operation sequences; plain register reads and writes take no
 * lock.
 */
#include <quorvix/hal/register/register_controller.h>

#include "hal/register/microsecond_sleep.h"

#include <stdexcept>
#include <utility>

namespace quorvix {

// The table is read in order. A REGISTER entry opens a register, each FIELD belongs to the last
// register opened, and each ALIAS to the last field. Entries of any other kind are skipped.
RegisterMap::RegisterMap(const RegisterInfo* table, uint32_t count, std::string /*prefix*/) {
    Register current_register;
    Register::Field current_field;
    bool have_register = false;
    bool have_field = false;

    // A field is stored only when the next FIELD or REGISTER entry, or the end of the table,
    // closes it, so the aliases that follow it still reach it first.
    auto storeField = [&] {
        if (have_field) current_register.addField(std::move(current_field));
        current_field = Register::Field();
        have_field = false;
    };
    auto storeRegister = [&] {
        storeField();
        if (have_register) registers_[current_register.name] = std::move(current_register);
        current_register = Register();
        have_register = false;
    };

    for (uint32_t i = 0; i < count; ++i) {
        const RegisterInfo& entry = table[i];
        switch (entry.kind) {
            case REGISTER:
                storeRegister();
                current_register.name = entry.name;
                current_register.address = entry.value;
                have_register = true;
                break;
            case FIELD:
                if (!have_register) throw std::runtime_error("RegisterMap: Field without register");
                storeField();
                current_field.name = entry.name;
                // Saturated rather than wrapped, so an out-of-range position gives an empty mask.
                current_field.first_bit = static_cast<uint8_t>(entry.value > 255 ? 255 : entry.value);
                current_field.bit_count = static_cast<uint8_t>(entry.bit_count > 255 ? 255 : entry.bit_count);
                current_field.default_value = entry.default_value;
                current_field.initMask();
                have_field = true;
                break;
            case ALIAS:
                if (!have_register || !have_field) throw std::runtime_error("RegisterMap: Alias without register");
                current_field.aliases[entry.name] = entry.value;
                break;
            default:
                break;
        }
    }
    // Flushes the last open register and field, since no later REGISTER entry is left to store
    // them.
    storeRegister();
}

RegisterController::RegisterController(std::shared_ptr<Interface> interface, const RegisterInfo* table,
                                       uint32_t count, std::string prefix)
    : interface_(std::move(interface)), register_map_(table, count, std::move(prefix)) {}

RegisterController::~RegisterController() = default;

const Register& RegisterController::findRegister(const std::string& name) const {
    const auto& registers = register_map_.registers();
    auto it = registers.find(name);
    if (it == registers.end()) throw std::runtime_error("RegisterController: Register not found");
    return it->second;
}

const Register::Field& RegisterController::findField(const Register& reg, const std::string& field) {
    auto it = reg.fields.find(field);
    if (it == reg.fields.end()) throw std::runtime_error("Register: Field not found");
    return it->second;
}

bool RegisterController::readRegister(const std::string& name, uint32_t& value) {
    return interface_->readRegister(findRegister(name).address, value);
}

bool RegisterController::writeRegister(const std::string& name, const uint32_t& value) {
    return interface_->writeRegister(findRegister(name).address, value);
}

// The lock is held across both the read and the write, so two field writes to one register cannot
// interleave and lose each other's bits. An unknown register or field throws before anything is
// written.
bool RegisterController::writeRegisterField(const std::string& reg, const std::string& field, uint32_t value) {
    std::lock_guard<std::mutex> lock(read_modify_write_mutex_);
    uint32_t register_value = 0;
    bool read_ok = readRegister(reg, register_value);
    const Register::Field& bit_field = findField(findRegister(reg), field);
    // Writing back after a failed read would clear every other field of the register.
    if (!read_ok) return false;
    return writeRegister(reg, bit_field.setBitfieldInValue(value, register_value));
}

// The result is both stored in value and returned. A failed read is taken as a register value of
// 0.
uint32_t RegisterController::readRegisterField(const std::string& reg, const std::string& field, uint32_t& value) {
    uint32_t register_value = 0;
    if (!readRegister(reg, register_value)) register_value = 0;
    value = findField(findRegister(reg), field).getBitfieldInValue(register_value);
    return value;
}

bool RegisterController::writeRegisterFieldByAlias(const std::string& reg, const std::string& field,
                                                   const std::string& alias) {
    // An unknown alias gives 0xFFFFFFFF, which the field mask trims, so every bit of the field is
    // set.
    uint32_t value = findField(findRegister(reg), field).getAliasValue(alias);
    return writeRegisterField(reg, field, value);
}

bool RegisterController::readRegisterWithControlTransfer(const std::string& name, uint32_t& value) {
    // Each control-transfer call checks the connection first and returns false without looking up
    // the name, so an unknown name throws only while connected.
    if (!interface_->isConnected()) return false;
    return interface_->readRegisterWithControlTransfer(findRegister(name).address, value);
}

bool RegisterController::writeRegisterWithControlTransfer(const std::string& name, uint32_t value) {
    if (!interface_->isConnected()) return false;
    return interface_->writeRegisterWithControlTransfer(findRegister(name).address, value);
}

bool RegisterController::readRegisterWithControlTransfer(const std::string& name, uint8_t* data, uint16_t length) {
    if (!interface_->isConnected()) return false;
    return interface_->readRegisterWithControlTransfer(findRegister(name).address, data, length);
}

bool RegisterController::writeRegisterDataWithControlTransfer(const std::string& name, uint8_t* data,
                                                              uint16_t length) {
    if (!interface_->isConnected()) return false;
    return interface_->writeRegisterWithControlTransfer(findRegister(name).address, data, length);
}

// Works on raw addresses from the operation, with no name lookup. A disconnected interface fails
// every kind, DELAY included, and unknown kinds count as success. READ discards the value and
// reports only whether the read went through.
bool RegisterController::applyRegisterOperation(RegisterOperation op) {
    if (!interface_->isConnected()) return false;
    switch (op.kind) {
        case READ: {
            uint32_t ignored = 0;
            return interface_->readRegister(op.address, ignored);
        }
        case WRITE:
            return interface_->writeRegister(op.address, op.value);
        // Keeps the bits outside op.mask as read and takes the masked bits from op.value; for
        // example, read 0x0F0 with mask 0x00F and value 0x005 writes 0x0F5. It shares the
        // field-write mutex, so it cannot interleave with writeRegisterField.
        case MASKED_WRITE: {
            std::lock_guard<std::mutex> lock(read_modify_write_mutex_);
            uint32_t register_value = 0;
            if (!interface_->readRegister(op.address, register_value)) return false;
            return interface_->writeRegister(op.address, (register_value & ~op.mask) | (op.value & op.mask));
        }
        case DELAY:
            sleepMicroseconds(op.delay_us);
            return true;
        default:
            return true;
    }
}

bool RegisterController::applyRegisterOperationSequence(const std::vector<RegisterOperation>& ops) {
    bool all = true;
    // applyRegisterOperation is called before the && so every operation still runs after a
    // failure. The result is false if any one of them failed.
    for (RegisterOperation op : ops) all = applyRegisterOperation(op) && all;
    return all;
}

}  // namespace quorvix
