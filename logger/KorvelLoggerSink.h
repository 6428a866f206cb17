// Test hook of our logging library: routes every message that passes the level
// filter to a function instead of standard error. Not part of the platform header.
#pragma once

#include <functional>
#include <string>

#include "KorvelLogger.h"

namespace KorvelLogger {

using Sink = std::function<void(Level level, const std::string& name, const std::string& message)>;

// An empty function restores the standard error output. With everyLevel the
// sink also receives the messages that the current level would drop.
void setSink(Sink sink, bool everyLevel = false);

}  // namespace KorvelLogger
