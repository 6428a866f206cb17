/*
 * Parses chip numbers, chip names, device paths and error numbers out of text, and writes error
 * numbers back as names. A path loses its directory, then its prefix, and the rest goes through
 * the plain number check, so each longer form keeps the rules of the shorter one. Text that does
 * not fit gives nullopt, so callers decide how to report it.
 */
#include "names.h"

#include <cstring>
#include <limits>

namespace vboard {
namespace {

constexpr std::string_view kChipPrefix = "gpiochip";
constexpr std::string_view kDevDir = "/dev/";
constexpr int kHighestErrno = 4095;  // the kernel's MAX_ERRNO

std::optional<int> parseDecimal(std::string_view text, int limit) {
    // At most nine digits keep the sum within int: 999999999 is below 2147483647, so nothing
    // overflows before the limit is checked.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > limit) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int> parseChipNumber(std::string_view text) {
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    return parseDecimal(text, std::numeric_limits<int>::max());
}

std::optional<int> parseChipName(std::string_view name) {
    if (!name.starts_with(kChipPrefix)) return std::nullopt;
    return parseChipNumber(name.substr(kChipPrefix.size()));
}

std::optional<int> parseChipPath(std::string_view path) {
    if (!path.starts_with(kDevDir)) return std::nullopt;
    return parseChipName(path.substr(kDevDir.size()));
}

std::optional<int> parseErrno(std::string_view text) {
    // "0" and "4096" both fail here and go on to the name search, which matches neither.
    if (auto number = parseDecimal(text, kHighestErrno); number && *number > 0) return number;
    for (int err = 1; err <= kHighestErrno; ++err) {
        const char* name = ::strerrorname_np(err);
        if (name != nullptr && text == name) return err;
    }
    return std::nullopt;
}

std::string errnoName(int err) {
    const char* name = ::strerrorname_np(err);
    return name != nullptr ? name : std::to_string(err);
}

}  // namespace vboard
