// The console's commands, one line each, from a script or standard input.
#pragma once

#include <string>
#include <vector>

#include "Session.h"
#include "Shutdown.h"

namespace host {

enum class Outcome { Continue, Quit };

// Runs one command line. Blank lines and lines starting with '#' do nothing.
// Mistakes (an unknown command, a missing or malformed argument) are reported
// and the console goes on.
Outcome runCommand(const std::string& line, Session& session, const Shutdown& shutdown);

// True for lines that carry a command (not blank, not a comment).
bool isCommandLine(const std::string& line);

const std::vector<std::string>& helpLines();

}  // namespace host
