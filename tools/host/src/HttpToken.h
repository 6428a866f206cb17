// The secret that the live page's writes must carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {

// 32 hex digits from the kernel's random source; nullopt when it gives none.
std::optional<std::string> randomToken();
// The first line of `path`, without surrounding blanks. nullopt with `error`
// set when the file cannot be read or holds no token.
std::optional<std::string> readTokenFile(const std::string& path, std::string& error);
// A comparison whose time does not depend on where the texts first differ.
bool sameToken(std::string_view given, std::string_view expected);

}  // namespace host
