// What a line of the driver's log says about a card, for the live page.
#pragma once

#include <string_view>

namespace host {

struct CardLogLine {
    enum class Kind { None, Removed, Recovered, Probes } kind = Kind::None;
    int bus = 0;
    int id = 0;
    bool healthy = false;
    int failCount = 0;
};
CardLogLine parseCardLogLine(std::string_view line);

}  // namespace host
