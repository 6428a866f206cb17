// Where the console's lines go. The plug-in writes its lifecycle lines to the
// same standard output from its own threads; every console line is written
// whole, under one mutex, and flushed at once, so that the two never split
// each other's lines.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace host {

class LineSink {
public:
    explicit LineSink(std::FILE* out) : out_(out) {}
    void write(std::string_view line);  // appends the newline

private:
    std::mutex mutex_;
    std::FILE* out_;
};

}  // namespace host
