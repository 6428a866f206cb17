#include "Json.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace host {

std::string formatNumber(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string jsonQuote(std::string_view text) {
    // The library's own escaping, with invalid UTF-8 replaced by U+FFFD, so
    // that every line is valid JSON whatever bytes a configuration holds.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonObject::key(std::string_view name) {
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
    body_ += json;
    return *this;
}

}  // namespace host
