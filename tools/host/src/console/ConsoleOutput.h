// The console's output as one piece: the reporter and its line sink, and in
// --json mode the capture that turns the plug-in's own lines into events.
#pragma once

#include <optional>

#include "DriverOutputCapture.h"
#include "LineSink.h"
#include "Reporter.h"

namespace host {

class ConsoleOutput {
public:
    explicit ConsoleOutput(bool json);
    // False, with errno set, when the plug-in's output cannot be captured.
    bool begin();
    // Forwards what the plug-in still has to say; call before the last event.
    void finish() { capture_.finish(); }
    Reporter& reporter() { return *reporter_; }

private:
    bool json_;
    DriverOutputCapture capture_;
    std::optional<LineSink> sink_;
    std::optional<Reporter> reporter_;
};

}  // namespace host
