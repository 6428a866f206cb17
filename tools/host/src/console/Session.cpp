#include "Session.h"

#include <chrono>
#include <utility>

namespace host {

Session::Session(const Plugin& plugin, IDDriver& driver, Reporter& reporter, TagList tags)
    : plugin_(plugin), driver_(driver), reporter_(reporter), tags_(std::make_shared<const TagList>(std::move(tags))) {}

std::shared_ptr<const TagList> Session::tags() const {
    std::lock_guard<std::mutex> guard(tagsMutex_);
    return tags_;
}

void Session::replaceTags(TagList tags) {
    auto fresh = std::make_shared<const TagList>(std::move(tags));
    std::lock_guard<std::mutex> guard(tagsMutex_);
    tags_ = std::move(fresh);
}

int Session::start(const std::string& path, const Shutdown& shutdown) {
    int64_t startedAtMs = wallClockMs();
    // A running driver's start loads nothing: there is no load to wait for.
    bool wasRunning = driver_.status() == "Running";
    int result = driver_.start(path);
    if (wasRunning) {
        reporter_.call("start", path, result, "the driver is already running; 'stop' first to start it again");
        return result;
    }
    reporter_.call("start", path, result);
    awaitLoad(shutdown, startedAtMs);
    return result;
}

void Session::awaitLoad(const Shutdown& shutdown, int64_t startedAtMs) {
    // Far beyond what a load takes, even under a sanitizer.
    constexpr auto kLoadDeadline = std::chrono::seconds(10);
    constexpr auto kCheckPeriod = std::chrono::milliseconds(5);
    std::shared_ptr<const TagList> list = tags();
    if (list->tags.empty()) return;
    int lastIndex = list->tags.back().index;
    auto deadline = std::chrono::steady_clock::now() + kLoadDeadline;
    ExternTagData probe{};
    // The load gives every tag a fresh timestamp and counts the table up tag
    // by tag: the last tag readable with a timestamp of this start means done.
    // (Timestamps from before a restart are older: stop ended the scan thread.)
    while (driver_.readTag(lastIndex, &probe) != 0 || probe.timestamp < startedAtMs) {
        if (std::chrono::steady_clock::now() > deadline) {
            reporter_.error("the driver has not loaded the " + std::to_string(list->tags.size()) + " tags of '" +
                            list->path + "'; its log says why");
            return;
        }
        if (shutdown.waitFor(kCheckPeriod)) return;
    }
}

void Session::deliver(int index, const TagEntry* tag, const ExternTagData& record) {
    reporter_.record(index, tag, record);
    if (recordListener_) recordListener_(index, tag, record);
}

const TagEntry* findTag(const TagList& list, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= list.tags.size()) return nullptr;
    return &list.tags[static_cast<std::size_t>(index)];
}

}  // namespace host
