/*
 * Splits a format string into an encoding name and key=value options: the text before the first
 * ';' names the encoding, which parseEncodingType maps to EVT3 or UNKNOWN, and each later
 * ';'-separated token becomes an option that contains and operator[] look up, the latter throwing
 * out_of_range when absent.
 */
#include <quorvix/hal/data_stream/raw_event_stream_encoding_type.h>

#include <stdexcept>

namespace quorvix {

// Empty tokens count: a final ';' or two in a row store the empty key.
RawEventStreamFormat::RawEventStreamFormat(std::string format) {
    size_t separator = format.find(';');
    encoding_name_ = format.substr(0, separator);
    parseEncodingType(encoding_name_);
    // With no ';' the whole string is the name and no option is stored; "EVT3;h=720;w" gives name
    // EVT3, h as "720" and w as "".
    while (separator != std::string::npos) {
        const size_t start = separator + 1;
        separator = format.find(';', start);
        const std::string token =
            format.substr(start, separator == std::string::npos ? std::string::npos : separator - start);
        const size_t equals = token.find('=');
        std::string key = token.substr(0, equals);
        std::string value;
        if (equals != std::string::npos) {
            value = token.substr(equals + 1);
            // A value ends at its first newline.
            value = value.substr(0, value.find('\n'));
        }
        // A repeated key keeps its last value.
        options_[std::move(key)] = std::move(value);
    }
}

EncodingType RawEventStreamFormat::parseEncodingType(const std::string& name) {
    encoding_type_ = name == "EVT3" ? EncodingType::EVT3 : EncodingType::UNKNOWN;
    return encoding_type_;
}

bool RawEventStreamFormat::contains(const std::string& key) const { return options_.find(key) != options_.end(); }

const std::string& RawEventStreamFormat::operator[](std::string_view key) const {
    const auto it = options_.find(key);
    if (it == options_.end()) throw std::out_of_range("option not found");
    return it->second;
}

}  // namespace quorvix
