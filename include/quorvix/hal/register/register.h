#pragma once

#include <quorvix/base/define/export.h>

#include <cstdint>
#include <map>
#include <string>

namespace quorvix {

// Kinds of the entries of a static register table.
enum RegisterInfoKind : uint32_t {
    REGISTER = 0,
    FIELD = 1,
    ALIAS = 2,
};

}  // namespace quorvix

// One entry of a static register table. A FIELD belongs to the nearest REGISTER
// before it, an ALIAS to the nearest FIELD before it within that register.
// Plain aggregate so that whole tables can be constant and checked at compile time.
struct RegisterInfo {
    uint32_t kind;           // quorvix::RegisterInfoKind
    const char* name;        // register name with its block prefix, field name or alias name
    uint32_t value;          // register: byte address; field: first bit; alias: its value
    uint32_t bit_count;      // fields only: width in bits
    uint32_t default_value;  // fields only: reset value, shifted down to bit 0
};

namespace quorvix {

// One sensor register: its full table name, its byte address on the device link
// and its bit fields by name. A plain value type, copied into and owned by a RegisterMap.
// Not locked: any thread may read it once built, one thread at a time builds it.
class QUORVIX_EXPORT Register {
public:
    // One bit field of a register, with its named values (aliases).
    struct QUORVIX_EXPORT Field {
        std::string name;
        uint8_t first_bit = 0;
        uint8_t bit_count = 0;
        uint32_t mask = 0;
        uint32_t default_value = 0;
        std::map<std::string, uint32_t> aliases;

        void initMask();
        // The register value with this field replaced by field_value; bits of
        // field_value above the field's width are dropped.
        uint32_t setBitfieldInValue(uint32_t field_value, uint32_t register_value) const;
        // This field's value within register_value, shifted down to bit 0.
        uint32_t getBitfieldInValue(uint32_t register_value) const;
        // Throws std::runtime_error when the field has no such alias.
        uint32_t operator[](const std::string& alias) const;
        // 0xFFFFFFFF when the field has no such alias.
        uint32_t getAliasValue(const std::string& alias) const;
    };

    // Stores a copy of the field, replacing one of the same name.
    void addField(const Field&& field);

    std::string name;
    uint32_t address = 0;
    std::map<std::string, Field> fields;
};

}  // namespace quorvix
