// Drains every tag's change queue at a fixed rate, as the runtime does, and
// reports what is news.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Session.h"
#include "Shutdown.h"

namespace host {

// Decides which delivered records are news. readTagBuffer answers a tag
// without queued changes with one record of its current state, so a single
// record equal to the last one seen is that "nothing new" answer.
class ChangeFilter {
public:
    // The records of `delivered` worth reporting; remembers the last one.
    std::vector<ExternTagData> news(int index, const std::vector<ExternTagData>& delivered);
    void forget() { lastSeen_.clear(); }

private:
    std::map<int, ExternTagData> lastSeen_;
};

bool sameRecord(const ExternTagData& a, const ExternTagData& b);

class Poller {
public:
    Poller(Session& session, const Shutdown& shutdown, std::chrono::milliseconds period)
        : session_(session), shutdown_(shutdown), period_(period) {}
    ~Poller() { join(); }

    void begin() {
        thread_ = std::thread([this] { run(); });
    }
    // Returns once the shutdown is raised and the current pass is done.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void run();
    void pass(const TagList& list);

    Session& session_;
    const Shutdown& shutdown_;
    std::chrono::milliseconds period_;
    ChangeFilter filter_;
    std::vector<ExternTagData> delivered_;
    std::thread thread_;
};

}  // namespace host
