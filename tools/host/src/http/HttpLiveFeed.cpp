#include "HttpLiveFeed.h"

#include <algorithm>
#include <cstdio>

#include "HttpCardLog.h"
#include "Reporter.h"

namespace host {
namespace {

using nlohmann::json;

constexpr std::size_t kEventsKept = 4096;  // a stream further behind fetches the state again
constexpr std::size_t kSoeKept = 300;
constexpr std::size_t kWritesKept = 100;
constexpr std::size_t kPointsPerTag = 2000;
constexpr int64_t kTraceWindowMs = 10 * 60 * 1000;
constexpr int64_t kChangeWindowMs = 60 * 1000;

template <typename T>
void pushNewest(std::deque<T>& list, T item, std::size_t kept) {
    list.push_front(std::move(item));
    if (list.size() > kept) list.pop_back();
}

// The event list is newest first by the records' own time: an output's write
// record carries the write's millisecond and may be drained after an input's
// later change. An entry goes before the first one not newer than it, so
// records of one millisecond keep the order they came in.
void insertByTimestamp(std::deque<nlohmann::json>& list, nlohmann::json item, std::size_t kept) {
    const int64_t stamp = item["timestamp"].get<int64_t>();
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const nlohmann::json& entry) { return entry["timestamp"].get<int64_t>() <= stamp; });
    list.insert(at, std::move(item));
    if (list.size() > kept) list.pop_back();
}

bool isInput(const TagEntry& tag) { return tag.type == "DI"; }

}  // namespace

std::string qualityMeaning(uint8_t quality, const QualityBits& bits, bool cardRemoved) {
    if (quality == 0) return "good";
    std::string text;
    auto add = [&](const std::string& word) { text += (text.empty() ? "" : ", ") + word; };
    uint8_t rest = quality;
    if (hasEveryBit(quality, bits.notRead)) {
        add(cardRemoved ? "card removed" : "not read");
        rest = static_cast<uint8_t>(rest & ~bits.notRead);
    }
    if (hasEveryBit(quality, bits.chatter)) {
        add("chatter-blocked");
        rest = static_cast<uint8_t>(rest & ~bits.chatter);
    }
    if (hasEveryBit(quality, bits.feedback)) {
        add("not as commanded");
        rest = static_cast<uint8_t>(rest & ~bits.feedback);
    }
    if (hasEveryBit(quality, bits.clock)) {
        add("clock not synchronised");
        rest = static_cast<uint8_t>(rest & ~bits.clock);
    }
    if (hasEveryBit(quality, bits.countLost)) {
        add("edges lost");
        rest = static_cast<uint8_t>(rest & ~bits.countLost);
    }
    if (rest != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", rest);
        add(std::string("other bits ") + hex);
    }
    return text;
}

void LiveFeed::setQualityBits(const QualityBits& bits) {
    std::lock_guard<std::mutex> guard(mutex_);
    bits_ = bits;
}

void LiveFeed::restart(const QualityBits& bits) {
    std::lock_guard<std::mutex> guard(mutex_);
    bits_ = bits;
    soe_.clear();
    traces_.clear();
    cards_.clear();
    publish({{"kind", "reload"}});
}

void LiveFeed::record(int index, const TagEntry* tag, const ExternTagData& data) {
    int64_t nowMs = wallClockMs();
    std::lock_guard<std::mutex> guard(mutex_);
    TagTrace& trace = traces_[index];
    trace.points.push_back({data.timestamp, data.value, data.quality});
    trimTrace(trace, nowMs);
    json entry = {{"time", nowMs},
                  {"tag", index},
                  {"name", tag ? tag->name : "?"},
                  {"value", data.value},
                  {"quality", data.quality},
                  {"timestamp", data.timestamp}};
    insertByTimestamp(soe_, entry, kSoeKept);
    json event = entry;
    event["kind"] = "record";
    event["changes"] = changesInLastMinute(trace, nowMs);
    event["quality_text"] = qualityMeaning(data.quality, bits_, tag && cardRemovedLocked(*tag));
    publish(std::move(event));
    // A good input shows its card answers, before any log line says so.
    if (tag && isInput(*tag) && (data.quality & bits_.notRead) == 0) {
        CardState& card = cards_[{tag->i2cBus, tag->id}];
        if (!card.answered && !card.removed) {
            card.answered = true;
            card.sinceMs = nowMs;
            publish(cardJson(tag->i2cBus, tag->id, card));
        }
    }
}

void LiveFeed::cardRemoved(int bus, int id, int64_t atMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    CardState& card = cards_[{bus, id}];
    card.removed = true;
    card.sinceMs = atMs;
    card.failedProbes = kFailedProbesAtRemoval;
    card.moreProbesFailed = true;
    publish(cardJson(bus, id, card));
}

void LiveFeed::cardRecovered(int bus, int id, int64_t atMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    CardState& card = cards_[{bus, id}];
    card.removed = false;
    card.answered = true;
    card.sinceMs = atMs;
    card.failedProbes = 0;
    card.moreProbesFailed = false;
    publish(cardJson(bus, id, card));
}

void LiveFeed::cardProbes(int bus, int id, bool healthy, int failCount, int64_t atMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    CardState& card = cards_[{bus, id}];
    bool more = !healthy;
    if (card.failedProbes == failCount && card.moreProbesFailed == more) return;
    card.failedProbes = failCount;
    card.moreProbesFailed = more;
    if (healthy && !card.answered && !card.removed) {
        card.answered = true;
        card.sinceMs = atMs;
    }
    publish(cardJson(bus, id, card));
}

void LiveFeed::cardMode(int bus, int id, const std::string& mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    CardState& card = cards_[{bus, id}];
    if (card.mode == mode) return;
    card.mode = mode;
    publish(cardJson(bus, id, card));
}

void LiveFeed::write(const WriteEntry& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    json item = {{"from", entry.from},   {"time", entry.timeMs},   {"tag", entry.index},   {"name", entry.name},
                 {"value", entry.value}, {"result", entry.result}, {"log", entry.failures}};
    if (!entry.action.empty()) item["action"] = entry.action;
    if (!entry.reason.empty()) item["reason"] = entry.reason;
    pushNewest(writes_, item, kWritesKept);
    item["kind"] = "write";
    publish(std::move(item));
}

json LiveFeed::state(const TagList& list, bool writesEnabled, const CurrentRecord& current) {
    int64_t nowMs = wallClockMs();
    std::lock_guard<std::mutex> guard(mutex_);
    json state = {{"seq", sequence_},
                  {"config", list.path},
                  {"writes_enabled", writesEnabled},
                  {"quality_bits", {{"not_read", bits_.notRead}, {"chatter", bits_.chatter}}},
                  {"tags", tagsLocked(list, current, nowMs)},
                  {"cards", cardsLocked(list)},
                  {"soe", json(soe_)},
                  {"writes", json(writes_)}};
    // Only a configuration with ClockQuality gives the bits a meaning.
    if (bits_.clock) state["quality_bits"]["clock"] = bits_.clock;
    // And only one with ReadBack or Feedback these.
    if (bits_.feedback) state["quality_bits"]["feedback"] = bits_.feedback;
    // And only one with a counter this.
    if (bits_.countLost) state["quality_bits"]["count_lost"] = bits_.countLost;
    return state;
}

json LiveFeed::tags(const TagList& list, const CurrentRecord& current) {
    int64_t nowMs = wallClockMs();
    std::lock_guard<std::mutex> guard(mutex_);
    return tagsLocked(list, current, nowMs);
}

json LiveFeed::history(int index) {
    std::lock_guard<std::mutex> guard(mutex_);
    json points = json::array();
    auto found = traces_.find(index);
    if (found == traces_.end()) return points;
    for (const Point& point : found->second.points)
        points.push_back({{"timestamp", point.timeMs}, {"value", point.value}, {"quality", point.quality}});
    return points;
}

uint64_t LiveFeed::lastSequence() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sequence_;
}

LiveFeed::Batch LiveFeed::waitAfter(uint64_t after, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || sequence_ > after; });
    Batch batch;
    batch.last = sequence_;
    if (sequence_ <= after) return batch;
    // The oldest kept event must directly follow `after`, or some were dropped.
    if (events_.empty() || events_.front().first > after + 1) {
        batch.resync = true;
        return batch;
    }
    for (const auto& [sequence, text] : events_)
        if (sequence > after) batch.events.push_back(text);
    return batch;
}

void LiveFeed::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    changed_.notify_all();
}

json LiveFeed::cardJson(int bus, int id, const CardState& card) const {
    const char* state = card.removed ? "removed" : card.answered ? "present" : "not read yet";
    json object = {{"kind", "card"}, {"bus", bus}, {"id", id}, {"state", state}, {"since", card.sinceMs}};
    object["failed_probes"] = card.failedProbes < 0 ? json(nullptr) : json(card.failedProbes);
    object["failed_probes_or_more"] = card.moreProbesFailed;
    if (!card.mode.empty()) object["mode"] = card.mode;
    return object;
}

void LiveFeed::publish(json event) {
    event["seq"] = ++sequence_;
    events_.emplace_back(sequence_, event.dump(-1, ' ', false, json::error_handler_t::replace));
    if (events_.size() > kEventsKept) events_.pop_front();
    changed_.notify_all();
}

void LiveFeed::trimTrace(TagTrace& trace, int64_t nowMs) {
    // The last point from before the window stays: it is the value the window opens with.
    while (trace.points.size() > kPointsPerTag ||
           (trace.points.size() > 1 && trace.points[1].timeMs < nowMs - kTraceWindowMs))
        trace.points.pop_front();
}

int LiveFeed::changesInLastMinute(const TagTrace& trace, int64_t nowMs) {
    int count = 0;
    for (auto point = trace.points.rbegin(); point != trace.points.rend(); ++point) {
        if (point->timeMs < nowMs - kChangeWindowMs) break;
        ++count;
    }
    return count;
}

bool LiveFeed::cardRemovedLocked(const TagEntry& tag) const {
    auto found = cards_.find({tag.i2cBus, tag.id});
    return found != cards_.end() && found->second.removed;
}

json LiveFeed::tagsLocked(const TagList& list, const CurrentRecord& current, int64_t nowMs) const {
    json points = json::array();
    for (const TagEntry& tag : list.tags) {
        json point = {{"index", tag.index},
                      {"name", tag.name},
                      {"type", tag.type},
                      {"pin", tag.pin},
                      {"card", tag.interfaceText()},
                      {"interface", tag.interfaceName},
                      {"bus", tag.i2cBus},
                      {"id", tag.id},
                      {"output", tag.isOutput()}};
        if (tag.inverted) point["kind"] = "inverted";
        if (tag.pin2 >= 0) {
            point["kind"] = tag.inverted ? "inverted double point" : "double point";
            point["pin2"] = tag.pin2;
        }
        if (!tag.countEdges.empty()) {
            point["kind"] = tag.inverted ? "inverted counter" : "counter";
            point["count"] = tag.countEdges;
        }
        ExternTagData data{};
        if (current(tag.index, data)) {
            point["value"] = data.value;
            point["quality"] = data.quality;
            point["quality_text"] = qualityMeaning(data.quality, bits_, cardRemovedLocked(tag));
            point["timestamp"] = data.timestamp;
        } else {
            point["value"] = nullptr;
            point["quality"] = nullptr;
            point["quality_text"] = "not loaded";
            point["timestamp"] = nullptr;
        }
        json times = json::array();
        auto trace = traces_.find(tag.index);
        if (trace != traces_.end())
            for (const Point& change : trace->second.points)
                if (change.timeMs >= nowMs - kChangeWindowMs) times.push_back(change.timeMs);
        point["changes"] = times.size();
        point["change_times"] = std::move(times);
        points.push_back(std::move(point));
    }
    return points;
}

json LiveFeed::cardsLocked(const TagList& list) const {
    // One row per interface the tags use, in the order they first appear.
    json cards = json::array();
    std::map<std::string, std::size_t> rows;
    for (const TagEntry& tag : list.tags) {
        if (tag.interfaceName.empty()) continue;
        auto [row, fresh] = rows.emplace(tag.interfaceName, cards.size());
        if (fresh) {
            json card = {{"interface", tag.interfaceName},
                         {"configured", tag.interfaceFound},
                         {"bus", tag.i2cBus},
                         {"id", tag.id},
                         {"inputs", 0},
                         {"outputs", 0}};
            auto state = cards_.find({tag.i2cBus, tag.id});
            json health = cardJson(tag.i2cBus, tag.id, state == cards_.end() ? CardState{} : state->second);
            for (const char* key : {"state", "since", "failed_probes", "failed_probes_or_more"})
                card[key] = health[key];
            if (health.contains("mode")) card["mode"] = health["mode"];
            cards.push_back(std::move(card));
        }
        json& card = cards[row->second];
        if (isInput(tag)) card["inputs"] = card["inputs"].get<int>() + 1;
        if (tag.isOutput()) card["outputs"] = card["outputs"].get<int>() + 1;
    }
    return cards;
}

}  // namespace host
