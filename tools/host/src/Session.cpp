#include "Session.h"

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

const TagEntry* findTag(const TagList& list, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= list.tags.size()) return nullptr;
    return &list.tags[static_cast<std::size_t>(index)];
}

}  // namespace host
