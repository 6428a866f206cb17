// The two ways an event card's events fail it, each told once: edges dropped
// by the kernel's buffer, and an interrupt that stopped. Both leave the levels
// to reads: a dropped edge to the next read, a stopped interrupt to a read
// every cycle.
#include "EventDelivery.h"

#include "EventWait.h"

namespace {

// Past the owed time, a little slack for the scan thread's own wake-up.
constexpr std::chrono::milliseconds kCheckSlack{1};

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
    auto owed = std::chrono::nanoseconds(untilNs > readEndNs ? untilNs - readEndNs : 0);
    auto at = std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::milliseconds>(owed) + kCheckSlack;
    if (delivery.checkAt == std::chrono::steady_clock::time_point{} || at > delivery.checkAt) delivery.checkAt = at;
}

void checkOwedEdges(EventCard& card, uint64_t readNs) {
    EventDelivery& delivery = card.delivery;
    if (delivery.unannounced.none()) return;
    bool overdue = false;
    bool stillOwed = false;
    for (int position = 0; position < card.inputCount; ++position) {
        if (!delivery.unannounced.test(static_cast<std::size_t>(position))) continue;
        const uint64_t until = card.lateEdgeUntilNs[position];
        // Cleared: the edge came (late or not), or the levels were forgotten
        // and nothing can be told.
        if (until == 0) {
            delivery.unannounced.reset(static_cast<std::size_t>(position));
        } else if (until < readNs) {
            overdue = true;
        } else {
            stillOwed = true;
        }
    }
    if (!overdue) {
        if (!stillOwed) delivery.checkAt = {};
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
