// Runs a program without a shell and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace vboard::testing {

struct ProcessResult {
    std::string out;
    std::string err;
    int exitCode = -1;  // -1 when the program did not exit normally
};

// argv[0] is looked up on PATH (as posix_spawnp does) and passed as given.
ProcessResult runProcess(const std::vector<std::string>& argv);

}  // namespace vboard::testing
