#include "Poller.h"

#include <cmath>

namespace host {

bool sameRecord(const ExternTagData& a, const ExternTagData& b) {
    bool sameValue = a.value == b.value || (std::isnan(a.value) && std::isnan(b.value));
    return sameValue && a.quality == b.quality && a.timestamp == b.timestamp;
}

std::vector<ExternTagData> ChangeFilter::news(int index, const std::vector<ExternTagData>& delivered) {
    if (delivered.empty()) return {};
    auto last = lastSeen_.find(index);
    bool noNews = delivered.size() == 1 && last != lastSeen_.end() && sameRecord(last->second, delivered.front());
    lastSeen_[index] = delivered.back();
    if (noNews) return {};
    return delivered;
}

void Poller::run() {
    std::shared_ptr<const TagList> current;
    do {
        std::shared_ptr<const TagList> list = session_.tags();
        // Another configuration means other tags behind the same indices.
        if (list != current) filter_.forget();
        current = list;
        pass(*list);
    } while (!shutdown_.waitFor(period_));
}

void Poller::pass(const TagList& list) {
    IDDriver& driver = session_.driver();
    for (const TagEntry& tag : list.tags) {
        // -1: the driver has not loaded this tag (yet); nothing to show.
        if (driver.readTagBuffer(tag.index, delivered_) < 0) continue;
        for (const ExternTagData& record : filter_.news(tag.index, delivered_))
            session_.deliver(tag.index, &tag, record);
    }
}

}  // namespace host
