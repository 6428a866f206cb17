/*
 * Builds JSON text by appending to one string. Each add method writes the name through key(), then
 * its value, and returns the object so that calls chain. Names are not checked for duplicates.
 */
#include "Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace host {

std::string formatNumber(double value) {
    char buffer[64];
    // to_chars writes no terminating zero, so the string is built from the two pointers.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string jsonQuote(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            default:
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // count as control characters; UTF-8 text passes unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    quoted += escaped;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

void JsonObject::key(std::string_view name) {
    // The body starts as "{", so a size above 1 means an earlier field needs a comma after it.
    if (body_.size() > 1) body_ += ',';
    body_ += jsonQuote(name);
    body_ += ':';
}

JsonObject& JsonObject::add(std::string_view name, std::string_view text) {
    key(name);
    body_ += jsonQuote(text);
    return *this;
}

JsonObject& JsonObject::add(std::string_view name, int64_t number) {
    key(name);
    body_ += std::to_string(number);
    return *this;
}

JsonObject& JsonObject::addNumber(std::string_view name, double number) {
    key(name);
    body_ += std::isfinite(number) ? formatNumber(number) : "null";
    return *this;
}

JsonObject& JsonObject::add(std::string_view name, bool flag) {
    key(name);
    body_ += flag ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::addRaw(std::string_view name, std::string_view json) {
    key(name);
    // Inserted unquoted and unchecked: malformed text here breaks the whole object.
    body_ += json;
    return *this;
}

}  // namespace host
