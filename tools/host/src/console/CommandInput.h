// Where commands come from: the lines of a --script file first, then standard
// input, read without blocking the end of the console.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Shutdown.h"

namespace host {

// Reads a script file into lines; false with `error` set when it cannot be read.
bool readScript(const std::string& path, std::vector<std::string>& lines, std::string& error);

// Lines from a descriptor; next() gives up when the shutdown is raised.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its newline; nothing at the end of input or at shutdown.
    std::optional<std::string> next(const Shutdown& shutdown);

private:
    bool fill(const Shutdown& shutdown);

    int fd_;
    bool ended_ = false;
    std::string pending_;
};

}  // namespace host
