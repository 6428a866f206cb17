// Sends the process's standard error (the logger's lines, perror texts and
// the stderr of the tools the driver starts) to a file that a test can read
// while the driver runs.
#pragma once

#include <cstddef>
#include <string>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    // Number of lines that contain `needle`.
    std::size_t count(const std::string& needle) const;
    // Byte offset of the first occurrence of `needle`, or npos.
    std::size_t find(const std::string& needle) const;

private:
    std::string path_;
    int file_ = -1;
    int savedStderr_ = -1;
};
