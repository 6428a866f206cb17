// What the process writes to standard output or error (the logger's lines
// without a sink, perror texts, the lifecycle lines, and the output of the
// tools the driver starts, which inherit the descriptor) while the object
// lives. The text can be read at any time, while the driver runs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

class OutputCapture {
public:
    enum Stream { Stdout = STDOUT_FILENO, Stderr = STDERR_FILENO };

    explicit OutputCapture(Stream stream) : stream_(stream) {
        std::string pattern = (std::filesystem::temp_directory_path() / "dido-capture-XXXXXX").string();
        // O_APPEND: this process and the tools it starts write side by side.
        file_ = mkostemp(pattern.data(), O_APPEND | O_CLOEXEC);
        if (file_ < 0) throw std::runtime_error("cannot create " + pattern);
        unlink(pattern.c_str());
        std::fflush(nullptr);
        saved_ = fcntl(stream_, F_DUPFD_CLOEXEC, 3);
        dup2(file_, stream_);
    }
    ~OutputCapture() {
        std::fflush(nullptr);
        if (saved_ >= 0) {
            dup2(saved_, stream_);
            close(saved_);
        }
        close(file_);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(nullptr);
        std::string out;
        char buffer[65536];
        for (off_t at = 0;;) {
            ssize_t n = pread(file_, buffer, sizeof buffer, at);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
    // Number of lines that contain `needle`.
    std::size_t count(const std::string& needle) const {
        const std::string all = text();
        std::size_t hits = 0;
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at)) {
            ++hits;
            at = all.find('\n', at);
            if (at == std::string::npos) break;
        }
        return hits;
    }
    // Byte offset of the first occurrence of `needle`, or npos.
    std::size_t find(const std::string& needle) const { return text().find(needle); }

private:
    int stream_;
    int file_ = -1;
    int saved_ = -1;
};

struct StderrCapture : OutputCapture {
    StderrCapture() : OutputCapture(Stderr) {}
};
struct StdoutCapture : OutputCapture {
    StdoutCapture() : OutputCapture(Stdout) {}
};
