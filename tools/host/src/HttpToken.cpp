/*
 * Makes, loads and compares the secret token. A token comes from the kernel's random source or
 * from a file, and both routes report failure as nullopt and not as an empty string.
 */
#include "HttpToken.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace host {

std::optional<std::string> randomToken() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each
        // round asks only for the rest.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        // High half first: 0x3a becomes "3a".
        token += digits[byte >> 4];
        token += digits[byte & 0x0f];
    }
    return token;
}

std::optional<std::string> readTokenFile(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the token file '" + path + "': " + std::strerror(errno);
        return std::nullopt;
    }
    std::string line;
    std::getline(file, line);
    const char* blanks = " \t\r\n";
    std::size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) {
        error = "the token file '" + path + "' holds no token on its first line";
        return std::nullopt;
    }
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

bool sameToken(std::string_view given, std::string_view expected) {
    // Every byte of the expected token is compared, whatever was given.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Positions past the end of a shorter text compare as 0; the length check above has
        // already marked it as different.
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= a ^ static_cast<unsigned char>(expected[i]);
    }
    // An empty expected token matches nothing, not even an empty given one.
    return difference == 0 && !expected.empty();
}

}  // namespace host
