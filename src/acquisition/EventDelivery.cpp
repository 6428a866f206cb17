// The two ways an event card's events fail it, each told once: edges dropped
// by the kernel's buffer, and an interrupt that stopped. Both leave the levels
// to reads: a dropped edge to the next read, a stopped interrupt to a read
// every cycle.
#include "EventDelivery.h"

#include "EventWait.h"

#include <algorithm>

namespace {

// Past the owed time, a little slack for the scan thread's own wake-up.
constexpr std::chrono::milliseconds kCheckSlack{1};
// The owed times are on the real-time clock, the wake-ups on the monotonic
// one: a step of the wall clock must not put a check far off, nor make it
// come due again and again.
constexpr std::chrono::milliseconds kLongestWait{1000};

// When an edge owed until `untilNs` is overdue, `nowNs` being the real-time now.
std::chrono::steady_clock::time_point checkTime(uint64_t untilNs, uint64_t nowNs) {
    auto owed =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(untilNs > nowNs ? untilNs - nowNs : 0));
    return std::chrono::steady_clock::now() + std::min(owed, kLongestWait) + kCheckSlack;
}

void warnInterruptStopped(const EventCard& card) {
    gLogger.warn(
        "[EVENTS] I2CBus=%d ID=%d Chip=%d: an input changed with no edge event; the card's interrupt has stopped, "
        "its lines are polled every cycle from now on",
        card.card->i2cBus, card.card->id, card.chip);
}

}  // namespace

void noteLostEvents(EventCard& card, uint32_t lost) {
    EventDelivery& delivery = card.delivery;
    if (lost == 0) {
        if (delivery.readsWithLoss > 1) {
            gLogger.warn("[EVENTS] I2CBus=%d ID=%d Chip=%d lost %llu edge events in all over %u reads; none since",
                         card.card->i2cBus, card.card->id, card.chip,
                         static_cast<unsigned long long>(delivery.lostInEpisode), delivery.readsWithLoss);
        }
        delivery.lostInEpisode = 0;
        delivery.readsWithLoss = 0;
        return;
    }
    if (delivery.readsWithLoss == 0) {
        gLogger.warn("[EVENTS] I2CBus=%d ID=%d Chip=%d lost %u edge events; the levels are read again",
                     card.card->i2cBus, card.card->id, card.chip, lost);
    }
    delivery.lostInEpisode += lost;
    ++delivery.readsWithLoss;
}

void noteUnannouncedChange(EventCard& card, int position, uint64_t untilNs, uint64_t readEndNs) {
    EventDelivery& delivery = card.delivery;
    if (delivery.interruptStopped) return;
    delivery.unannounced.set(static_cast<std::size_t>(position));
    const auto at = checkTime(untilNs, readEndNs);
    if (delivery.checkAt == std::chrono::steady_clock::time_point{} || at > delivery.checkAt) delivery.checkAt = at;
}

void checkOwedEdges(EventCard& card, uint64_t readNs) {
    EventDelivery& delivery = card.delivery;
    if (delivery.unannounced.none()) return;
    bool overdue = false;
    uint64_t latestOwed = 0;
    for (int position = 0; position < card.lineCount; ++position) {
        if (!delivery.unannounced.test(static_cast<std::size_t>(position))) continue;
        const uint64_t until = card.lateEdgeUntilNs[position];
        // Cleared: the edge came (late or not), or the levels were forgotten
        // and nothing can be told.
        if (until == 0) {
            delivery.unannounced.reset(static_cast<std::size_t>(position));
        } else if (until < readNs) {
            overdue = true;
        } else {
            latestOwed = std::max(latestOwed, until);
        }
    }
    if (!overdue) {
        delivery.checkAt = latestOwed ? checkTime(latestOwed, readNs) : std::chrono::steady_clock::time_point{};
        return;
    }
    delivery.unannounced.reset();
    delivery.checkAt = {};
    delivery.interruptStopped = true;
    warnInterruptStopped(card);
}

bool owedEdgesDue(const EventCard& card, std::chrono::steady_clock::time_point now) {
    const auto at = card.delivery.checkAt;
    return at != std::chrono::steady_clock::time_point{} && now >= at && !card.hungUp;
}
