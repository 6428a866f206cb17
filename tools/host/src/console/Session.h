// One driver object of the plug-in and what the console knows about its
// tags. The command thread and the poller use it at the same time, as the
// runtime's threads would.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "DriverLogWatch.h"
#include "IDDriver.h"
#include "Plugin.h"
#include "Reporter.h"
#include "Shutdown.h"
#include "TagList.h"

namespace host {

class Session {
public:
    Session(const Plugin& plugin, IDDriver& driver, Reporter& reporter, TagList tags);

    IDDriver& driver() { return driver_; }
    const Plugin& plugin() const { return plugin_; }
    Reporter& reporter() { return reporter_; }
    // Where an output write learns from the driver's log whether it failed;
    // null: it does not.
    DriverLogWatch* logWatch() const { return logWatch_; }
    void setLogWatch(DriverLogWatch* watch) { logWatch_ = watch; }

    // The tag list in force. A start with another configuration replaces it;
    // holders of the old list keep a valid copy.
    std::shared_ptr<const TagList> tags() const;
    void replaceTags(TagList tags);

    // Calls start() with `path`. The driver reads its configuration later, on
    // its own thread; this waits for that, so that a command after a start
    // acts on the loaded tags. An error is reported when it takes too long.
    int start(const std::string& path, const Shutdown& shutdown);

    // A record the poller drained: reported, and handed to the listener (the
    // live page), which must be set before the poller begins.
    using RecordListener = std::function<void(int index, const TagEntry* tag, const ExternTagData& record)>;
    void setRecordListener(RecordListener listener) { recordListener_ = std::move(listener); }
    void deliver(int index, const TagEntry* tag, const ExternTagData& record);

private:
    void awaitLoad(const Shutdown& shutdown, int64_t startedAtMs);

    const Plugin& plugin_;
    IDDriver& driver_;
    Reporter& reporter_;
    mutable std::mutex tagsMutex_;
    std::shared_ptr<const TagList> tags_;
    DriverLogWatch* logWatch_ = nullptr;
    RecordListener recordListener_;
};

// The tag's entry in `list`, or null when the list has no such index.
const TagEntry* findTag(const TagList& list, int index);

}  // namespace host
