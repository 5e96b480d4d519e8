#pragma once

#include <quorvix/base/define/export.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quorvix {

enum class EncodingType : int32_t {
    EVT3 = 0,
    UNKNOWN = -1,
};

// A raw stream's format text parsed once: the encoding name, then ';'-separated
// key=value options. Immutable after construction and passed by value; its
// const operations may be used from several threads.
class QUORVIX_EXPORT RawEventStreamFormat {
public:
    // Never fails: any text gives a format, UNKNOWN when the name is not exactly "EVT3".
    explicit RawEventStreamFormat(std::string format);

    EncodingType getEncodingType() const { return encoding_type_; }
    std::string getEncodingTypeStr() const { return encoding_name_; }
    EncodingType parseEncodingType(const std::string& name);
    bool contains(const std::string& key) const;
    // Throws std::out_of_range("option not found") for a key that is absent.
    const std::string& operator[](std::string_view key) const;

private:
    std::string encoding_name_;
    EncodingType encoding_type_ = EncodingType::UNKNOWN;
    std::map<std::string, std::string, std::less<>> options_;
};

}  // namespace quorvix
