#include "ConsoleOutput.h"

namespace host {

ConsoleOutput::ConsoleOutput(bool json)
    : json_(json), capture_([this](std::string_view text) { reporter_->driverOutput(text); }) {}

bool ConsoleOutput::begin() {
    if (json_ && !capture_.redirect()) return false;
    sink_.emplace(json_ ? capture_.out() : stdout);
    reporter_.emplace(*sink_, json_);
    // Only now: the forwarding thread reports through the reporter.
    if (json_) capture_.startForwarding();
    return true;
}

}  // namespace host
