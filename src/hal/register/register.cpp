/*
 * Implements bit-field access inside 32-bit register values: each Field caches a mask from its
 * position and width, and writes or reads through that mask so the register's other bits stay as
 * they were.
 */
#include <quorvix/hal/register/register.h>

#include <stdexcept>

namespace quorvix {

namespace {
// Shifts of 32 bits or more give 0 instead of being undefined: a malformed
// table must not make a field reach outside its register.
uint32_t shiftLeft(uint32_t value, unsigned shift) { return shift >= 32 ? 0u : value << shift; }
uint32_t shiftRight(uint32_t value, unsigned shift) { return shift >= 32 ? 0u : value >> shift; }
}  // namespace

// Must run after first_bit and bit_count are set. For example, first_bit 4 and bit_count 3 give
// low bits 0x7 and mask 0x70.
void Register::Field::initMask() {
    uint32_t low_bits = bit_count >= 32 ? 0xFFFFFFFFu : (1u << bit_count) - 1u;
    mask = shiftLeft(low_bits, first_bit);
}

uint32_t Register::Field::setBitfieldInValue(uint32_t field_value, uint32_t register_value) const {
    return (register_value & ~mask) | (shiftLeft(field_value, first_bit) & mask);
}

uint32_t Register::Field::getBitfieldInValue(uint32_t register_value) const {
    return shiftRight(register_value & mask, first_bit);
}

uint32_t Register::Field::operator[](const std::string& alias) const {
    auto it = aliases.find(alias);
    if (it == aliases.end()) throw std::runtime_error("Register::Field: Alias not found");
    return it->second;
}

// Unlike operator[], an unknown alias does not throw but yields 0xFFFFFFFF.
uint32_t Register::Field::getAliasValue(const std::string& alias) const {
    auto it = aliases.find(alias);
    return it == aliases.end() ? 0xFFFFFFFFu : it->second;
}

void Register::addField(const Field&& field) { fields[field.name] = field; }

}  // namespace quorvix
