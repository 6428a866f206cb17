// What a line of the driver's log says about a card, for the live page. The
// lines that say a card was removed, is back, or had its lines requested are
// logged at the default level; the driver logs no count of failed probes in
// between at any level, so these are all the page can know of them.
#pragma once

#include <string>
#include <string_view>

namespace host {

struct CardLogLine {
    // Requested: the card's lines were requested at start, so it answered.
    // Mode: how the card's lines are read changed (event mode only).
    enum class Kind { None, Removed, Recovered, Probes, Requested, Mode } kind = Kind::None;
    int bus = 0;
    int id = 0;
    bool healthy = false;
    int failCount = 0;
    // How the driver reads the card's lines, when the line says: "edge
    // events", or why they are polled. Empty in the default configuration,
    // whose lines never say.
    std::string mode;
};
CardLogLine parseCardLogLine(std::string_view line);

// The driver declares a card removed at its fourth failed probe in a row and
// goes on counting without a word while the card stays away.
constexpr int kFailedProbesAtRemoval = 4;

}  // namespace host
