#include "HttpToken.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace host {
namespace {

// Addresses whose last wrong token is this old start again from nothing.
constexpr auto kForgetAfter = std::chrono::minutes(15);
constexpr auto kFirstWait = std::chrono::milliseconds(1000);
constexpr int kLongestDoubling = 6;  // 64 s
// More addresses than this are not kept; the oldest quiet ones go first.
constexpr std::size_t kAddressesKept = 1024;

}  // namespace

std::optional<std::string> randomToken() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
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
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = "the token file '" + path + "' has mode " + mode +
                ": group and others must not be able to read it (chmod 600 '" + path + "')";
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
    std::string token = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    if (token.size() < kMinTokenChars) {
        error = "the token in '" + path + "' has " + std::to_string(token.size()) + " characters; it needs at least " +
                std::to_string(kMinTokenChars) + " (16 random bytes in hex, e.g. from: od -An -tx1 -N16 " +
                "/dev/urandom | tr -d ' \\n')";
        return std::nullopt;
    }
    return token;
}

bool sameToken(std::string_view given, std::string_view expected) {
    // Every byte of the expected token is compared, whatever was given.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= a ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0 && !expected.empty();
}

std::chrono::milliseconds TokenGuard::waitFor(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = tries_.find(address);
    if (found == tries_.end() || found->second.until <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(found->second.until - now);
}

bool TokenGuard::failed(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(mutex_);
    forgetOld(now);
    Tries& tries = tries_[address];
    if (tries.failures > 0 && now - tries.last > kForgetAfter) tries = Tries{};
    ++tries.failures;
    tries.last = now;
    if (tries.failures < kFreeTries) return false;
    int doublings = std::min(tries.failures - kFreeTries, kLongestDoubling);
    tries.until = now + kFirstWait * (1 << doublings);
    return tries.failures == kFreeTries;
}

void TokenGuard::passed(const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex_);
    tries_.erase(address);
}

void TokenGuard::forgetOld(Clock::time_point now) {
    if (tries_.size() < kAddressesKept) return;
    std::erase_if(tries_, [&](const auto& entry) { return entry.second.until <= now; });
    // Every kept address is waiting: the one whose wait ends first goes.
    if (tries_.size() >= kAddressesKept)
        tries_.erase(std::min_element(tries_.begin(), tries_.end(),
                                      [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
}

}  // namespace host
