// Names of chips and of error numbers, as users and the kernel write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vboard {

// A chip number written in decimal without sign or leading zeros, the way the
// kernel numbers its devices.
std::optional<int> parseChipNumber(std::string_view text);
// "gpiochipN" -> N.
std::optional<int> parseChipName(std::string_view name);
// "/dev/gpiochipN" -> N.
std::optional<int> parseChipPath(std::string_view path);

// "EIO" or "5" -> 5; nullopt for anything else.
std::optional<int> parseErrno(std::string_view text);
// 5 -> "EIO"; a number the C library has no name for is written as a number.
std::string errnoName(int err);

}  // namespace vboard
