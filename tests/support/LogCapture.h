// Captures what the driver logs, for assertions on exact message texts.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KorvelLoggerSink.h"

// Collects log messages through a callback registered with KorvelLogger and answers questions
// about them. The callback appends under a mutex; most queries search a snapshot from entries(),
// so the lock is held just for the copy, while waitFor searches the live list and sleeps between
// arrivals.
struct LogEntry {
    KorvelLogger::Level level;
    std::string name;
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(bool everyLevel = true) {
        KorvelLogger::setSink(
            [this](KorvelLogger::Level level, const std::string& name, const std::string& message) {
                std::unique_lock<std::mutex> lock(mutex_);
                entries_.push_back({level, name, message});
                changed_.notify_all();
                if (!holdAt_.empty() && message.find(holdAt_) != std::string::npos)
                    changed_.wait(lock, [this] { return holdAt_.empty(); });
            },
            everyLevel);
    }
    ~LogCapture() {
        releaseHold();
        KorvelLogger::setSink(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const LogEntry& entry : entries()) texts.push_back(entry.message);
        return texts;
    }
    // Messages that contain the text.
    std::vector<LogEntry> matching(const std::string& text) const {
        std::vector<LogEntry> found;
        for (const LogEntry& entry : entries())
            if (entry.message.find(text) != std::string::npos) found.push_back(entry);
        return found;
    }
    // Counts messages, not occurrences: one message containing the text twice adds 1.
    size_t count(const std::string& text) const { return matching(text).size(); }
    // Unlike matching(), the whole message must be equal, and the level too.
    bool has(KorvelLogger::Level level, const std::string& exact) const {
        for (const LogEntry& entry : entries())
            if (entry.level == level && entry.message == exact) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.clear();
    }
    // Waits until at least n messages contain the text.
    bool waitFor(const std::string& text, size_t n = 1, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Messages already stored count: with n = 2 and one match present, the next match ends the
        // wait. Returns false if the deadline passes first. Calling count() here would lock the
        // non-recursive mutex a second time.
        return changed_.wait_for(lock, deadline, [&] {
            return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry& entry) {
                       return entry.message.find(text) != std::string::npos;
                   })) >= n;
        });
    }

    // The thread that logs a message containing the text waits in the log
    // until releaseHold, holding every other thread's log line behind it: a
    // window the test makes at a known step of a thread that logs there.
    void holdAt(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex_);
        holdAt_ = text;
    }
    void releaseHold() {
        std::lock_guard<std::mutex> guard(mutex_);
        holdAt_.clear();
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::string holdAt_;
    std::condition_variable changed_;
    std::vector<LogEntry> entries_;
};
