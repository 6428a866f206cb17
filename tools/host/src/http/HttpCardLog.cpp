#include "HttpCardLog.h"

#include <cstdio>
#include <optional>
#include <string>

namespace host {
namespace {

// The text of `line` after `key`, or nullopt when `key` is not in it.
std::optional<std::string> after(std::string_view line, std::string_view key) {
    std::size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(at + key.size()));
}

}  // namespace

CardLogLine parseCardLogLine(std::string_view line) {
    CardLogLine parsed;
    int healthy = 0;
    if (auto rest = after(line, "[DI_CARD_REMOVED] ")) {
        if (std::sscanf(rest->c_str(), "I2CBus=%d ID=%d", &parsed.bus, &parsed.id) == 2)
            parsed.kind = CardLogLine::Kind::Removed;
    } else if (auto rest = after(line, "[DI_CARD_RECOVERED] ")) {
        if (std::sscanf(rest->c_str(), "I2CBus=%d ID=%d", &parsed.bus, &parsed.id) == 2)
            parsed.kind = CardLogLine::Kind::Recovered;
    } else if (auto rest = after(line, "[GPIO_INIT] SUCCESS interface=")) {
        // The interface key is "bus_id".
        if (std::sscanf(rest->c_str(), "%d_%d chip=", &parsed.bus, &parsed.id) == 2) {
            parsed.kind = CardLogLine::Kind::Requested;
            parsed.healthy = true;
            if (rest->ends_with(" events=1")) parsed.mode = "edge events";
        }
    } else if (auto rest = after(line, "[GPIO_INIT] Interface=")) {
        if (rest->find(" gives no edge events") != std::string::npos &&
            std::sscanf(rest->c_str(), "%d_%d chip=", &parsed.bus, &parsed.id) == 2) {
            parsed.kind = CardLogLine::Kind::Mode;
            parsed.mode = "polled (no edge events)";
        }
    } else if (auto rest = after(line, "[EVENTS] I2CBus=")) {
        const char* mode = rest->find("the card's interrupt has stopped") != std::string::npos
                               ? "polled every cycle (interrupt stopped)"
                           : rest->find("its events are not waited for any more") != std::string::npos
                               ? "probed only (its chip is gone)"
                               : nullptr;
        if (mode && std::sscanf(rest->c_str(), "%d ID=%d", &parsed.bus, &parsed.id) == 2) {
            parsed.kind = CardLogLine::Kind::Mode;
            parsed.mode = mode;
        }
    } else if (auto rest = after(line, "[HEALTH CHANGE] ")) {
        auto fields = after(*rest, " I2CBus=");
        if (fields && std::sscanf(fields->c_str(), "%d ID=%d | Healthy=%d FailCount=%d", &parsed.bus, &parsed.id,
                                  &healthy, &parsed.failCount) == 4) {
            parsed.kind = CardLogLine::Kind::Probes;
            parsed.healthy = healthy != 0;
        }
    }
    return parsed;
}

}  // namespace host
