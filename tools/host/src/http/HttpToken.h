// The secret that the live page's writes must carry.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The shortest token a file may hold: 16 random bytes written in hex.
constexpr std::size_t kMinTokenChars = 32;

// 32 hex digits from the kernel's random source; nullopt when it gives none.
std::optional<std::string> randomToken();
// The first line of `path`, without surrounding blanks. nullopt with `error`
// set when the file cannot be read, holds no token or one shorter than
// kMinTokenChars, or can be read by group or others.
std::optional<std::string> readTokenFile(const std::string& path, std::string& error);
// A comparison whose time does not depend on where the texts first differ.
bool sameToken(std::string_view given, std::string_view expected);

// Wrong tokens per client address. After kFreeTries of them the address must
// wait 1 s before its next token is even compared, twice as long after each
// further wrong one; a right token ends that.
class TokenGuard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFreeTries = 5;

    // How long `address` must still wait; zero when its token may be compared.
    std::chrono::milliseconds waitFor(const std::string& address, Clock::time_point now);
    // A wrong token from `address`; true when it begins a slow-down (to be told once).
    bool failed(const std::string& address, Clock::time_point now);
    void passed(const std::string& address);

private:
    struct Tries {
        int failures = 0;
        Clock::time_point last;
        Clock::time_point until;
    };
    void forgetOld(Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Tries> tries_;
};

}  // namespace host
