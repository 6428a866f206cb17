// What the live page shows, gathered from what the console sees anyway: the
// records its poller drains, the driver's log lines about cards, and the
// writes made through the page. Every change is also an event with a
// sequence number, which the page's event streams wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "IDDriver.h"
#include "TagList.h"

namespace host {

// The quality bits a configuration gives a meaning to.
struct QualityBits {
    uint8_t notRead = 0x40;  // the driver's default quality: not read yet, or card removed
    uint8_t chatter = 0x20;  // a chatter-blocked input
    uint8_t clock = 0;       // ClockQuality: a time tag taken while the clock was not synchronised; 0: none
    uint8_t feedback = 0;    // FeedbackQuality, where an output has ReadBack or Feedback: not as commanded; 0: none
    uint8_t countLost = 0;   // CountLostQuality, where a tag counts pulses: edges lost; 0: none
};

// "good", or the meanings of the set bits: "not read", "card removed",
// "chatter-blocked", "not as commanded", "clock not synchronised", "edges lost", "other bits 0x01",
// joined by ", ".
std::string qualityMeaning(uint8_t quality, const QualityBits& bits, bool cardRemoved);

struct WriteEntry {
    std::string from;
    int64_t timeMs = 0;
    int index = 0;
    std::string name;
    double value = 0;
    int result = 0;
    std::vector<std::string> failures;  // what the driver's log said went wrong
    // Empty for a plain write; "select", "operate", "cancel" or "refused" on the way to an operate.
    std::string action;
    std::string reason;  // why it was refused or cancelled
};

class LiveFeed {
public:
    // What one event stream gets from a wait.
    struct Batch {
        uint64_t last = 0;                // the sequence number to wait after next time
        bool resync = false;              // events were lost: fetch the state again
        std::vector<std::string> events;  // JSON texts
    };

    void setQualityBits(const QualityBits& bits);
    // Another configuration was started: other tags stand behind the same indices. Forgets what
    // was gathered and tells the pages to load again.
    void restart(const QualityBits& bits);
    void record(int index, const TagEntry* tag, const ExternTagData& data);
    // The driver's log says a card stopped or started answering, or gave a probe's count of failures.
    void cardRemoved(int bus, int id, int64_t atMs);
    void cardRecovered(int bus, int id, int64_t atMs);
    void cardProbes(int bus, int id, bool healthy, int failCount, int64_t atMs);
    // How the driver reads the card's lines now ("edge events", or why it polls them).
    void cardMode(int bus, int id, const std::string& mode);
    void write(const WriteEntry& entry);

    // Reads a tag's live record; false when there is none.
    using CurrentRecord = std::function<bool(int index, ExternTagData& data)>;
    // The page's whole state for `list`, with the sequence number its events go on from.
    nlohmann::json state(const TagList& list, bool writesEnabled, const CurrentRecord& current);
    // The point list alone.
    nlohmann::json tags(const TagList& list, const CurrentRecord& current);
    // The recorded value and quality of a tag over the kept window, oldest first.
    nlohmann::json history(int index);

    uint64_t lastSequence();
    // Waits up to `timeout` for events after `after`.
    Batch waitAfter(uint64_t after, std::chrono::milliseconds timeout);
    // Wakes every waiter for good.
    void close();

private:
    struct CardState {
        bool removed = false;
        bool answered = false;
        int64_t sinceMs = 0;
        int failedProbes = -1;          // -1: no line has said yet
        bool moreProbesFailed = false;  // removed: the driver counts on past failedProbes unseen
        std::string mode;               // empty: no line has said (the default configuration)
    };
    struct Point {
        int64_t timeMs;
        double value;
        uint8_t quality;
    };
    struct TagTrace {
        std::deque<Point> points;
    };

    nlohmann::json cardJson(int bus, int id, const CardState& card) const;
    void publish(nlohmann::json event);
    static void trimTrace(TagTrace& trace, int64_t nowMs);
    static int changesInLastMinute(const TagTrace& trace, int64_t nowMs);
    nlohmann::json tagsLocked(const TagList& list, const CurrentRecord& current, int64_t nowMs) const;
    bool cardRemovedLocked(const TagEntry& tag) const;
    nlohmann::json cardsLocked(const TagList& list) const;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    QualityBits bits_;
    uint64_t sequence_ = 0;
    std::deque<std::pair<uint64_t, std::string>> events_;
    std::deque<nlohmann::json> soe_;  // newest first
    std::deque<nlohmann::json> writes_;
    std::map<int, TagTrace> traces_;
    std::map<std::pair<int, int>, CardState> cards_;
};

}  // namespace host
