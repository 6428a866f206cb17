#include "DriverLogWatch.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace host {
namespace {

// A line no logger writes: the watch's own marks around a write.
constexpr char kMarkPrefix[] = "\036dido-host-mark ";
constexpr auto kMarkDeadline = std::chrono::seconds(5);

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

bool isWriteFailureLine(const std::string& line) {
    // The driver's message for a failed gpioset, gpioset's own failure text,
    // and an output whose card has no chip.
    for (const char* text : {"Failed to Set GPio", "gpioset: ", "GPIO chip not found for"})
        if (line.find(text) != std::string::npos) return true;
    return false;
}

bool DriverLogWatch::begin() {
    if (!redirectIntoPipe(STDERR_FILENO, pipe_)) return false;
    reader_ = std::thread([this] { passLines(); });
    return true;
}

void DriverLogWatch::finish() {
    if (!pipe_.readEnd.valid()) return;
    std::fflush(stderr);
    restoreFromPipe(STDERR_FILENO, pipe_.original.get());
    if (reader_.joinable()) reader_.join();
    pipe_.readEnd.reset();
    pipe_.original.reset();
}

void DriverLogWatch::passLines() {
    readLines(pipe_.readEnd.get(), [this](std::string_view line) { take(std::string(line)); });
    std::lock_guard<std::mutex> guard(mutex_);
    readerEnded_ = true;
    marked_.notify_all();
}

void DriverLogWatch::take(const std::string& line) {
    std::size_t markAt = line.find(kMarkPrefix);
    std::string text = markAt == std::string::npos ? line : line.substr(0, markAt);
    if (!text.empty()) {
        writeAll(pipe_.original.get(), text);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::lock_guard<std::mutex> guard(mutex_);
        if (collecting_ && isWriteFailureLine(text)) collected_.push_back(text);
        if (lineListener_) lineListener_(text);
    }
    if (markAt == std::string::npos) return;
    uint64_t number = std::strtoull(line.c_str() + markAt + sizeof kMarkPrefix - 1, nullptr, 10);
    std::lock_guard<std::mutex> guard(mutex_);
    lastMarkSeen_ = number;
    marked_.notify_all();
}

void DriverLogWatch::mark(uint64_t number) {
    // One write of a short line: the pipe keeps it whole.
    writeAll(STDERR_FILENO, kMarkPrefix + std::to_string(number) + "\n");
    std::unique_lock<std::mutex> lock(mutex_);
    marked_.wait_for(lock, kMarkDeadline, [&] { return lastMarkSeen_ >= number || readerEnded_; });
}

void DriverLogWatch::setLineListener(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> guard(mutex_);
    lineListener_ = std::move(listener);
}

std::vector<std::string> DriverLogWatch::failuresDuring(const std::function<void()>& write) {
    if (!pipe_.readEnd.valid()) {
        write();
        return {};
    }
    std::lock_guard<std::mutex> one(writeMutex_);
    // Everything logged before the write has passed once the first mark has.
    mark(nextMark_++);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        collected_.clear();
        collecting_ = true;
    }
    write();
    mark(nextMark_++);
    std::lock_guard<std::mutex> guard(mutex_);
    collecting_ = false;
    return std::move(collected_);
}

}  // namespace host
