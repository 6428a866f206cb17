#include "DriverOutputCapture.h"

#include <unistd.h>

namespace host {

bool DriverOutputCapture::redirect() {
    std::fflush(stdout);
    if (!redirectIntoPipe(STDOUT_FILENO, pipe_)) return false;
    originalFd_ = pipe_.original.get();
    original_ = fdopen(originalFd_, "w");
    if (original_) pipe_.original.release();
    return original_ != nullptr;
}

void DriverOutputCapture::startForwarding() {
    if (pipe_.readEnd.valid() && !reader_.joinable()) reader_ = std::thread([this] { forwardLines(); });
}

void DriverOutputCapture::forwardLines() {
    readLines(pipe_.readEnd.get(), [this](std::string_view line) {
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        forward_(line);
    });
}

void DriverOutputCapture::finish() {
    if (!pipe_.readEnd.valid()) return;
    std::fflush(stdout);
    restoreFromPipe(STDOUT_FILENO, originalFd_);
    if (reader_.joinable()) reader_.join();
    pipe_.readEnd.reset();
}

}  // namespace host
