// A flat JSON object built field by field, for the console's --json mode: one
// object per event, one event per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// The shortest text that reads back as the same double ("1", "0.5").
std::string formatNumber(double value);

// `text` as a quoted JSON string, control characters escaped and invalid
// UTF-8 replaced (U+FFFD), as nlohmann::json writes it.
std::string jsonQuote(std::string_view text);

// A JSON array of the items, each formatted into a JSON value by `format`.
template <typename Items, typename Format>
std::string jsonArray(const Items& items, Format format) {
    std::string array = "[";
    for (const auto& item : items) {
        if (array.size() > 1) array += ',';
        array += format(item);
    }
    return array + "]";
}

class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view text);
    JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonObject& add(std::string_view key, int64_t number);
    JsonObject& add(std::string_view key, int number) { return add(key, static_cast<int64_t>(number)); }
    // NaN and infinities have no JSON form and become null.
    JsonObject& addNumber(std::string_view key, double number);
    JsonObject& add(std::string_view key, bool flag);
    // An already formatted JSON value (an array or object).
    JsonObject& addRaw(std::string_view key, std::string_view json);

    std::string str() const { return body_ + "}"; }

private:
    void key(std::string_view name);
    std::string body_ = "{";
};

}  // namespace host
