// The scan loop of event cards: one poll() on their request descriptors and a
// wake descriptor that stop signals, and the read that each event triggers.
// An event says only "this line changed": the level is always read, because
// an expander's interrupt can label a short pulse as one edge or lose one.
#include "EventWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <mutex>

#include "../driver/CommandFeedback.h"
#include "../gpio/Gpio.h"
#include "../gpio/LineRequestV2.h"
#include "../gpio/UniqueFd.h"
#include "InputFilter.h"
#include "PulseCounters.h"

namespace {

constexpr int kEventBatch = 64;
constexpr int64_t kNanosecondsPerMillisecond = 1000000;
// How long after a read an edge it already found may still be stamped: an
// expander's interrupt thread reads the chip itself before the kernel stamps
// the edge, and may have waited for the bus behind that read, or for its CPU
// behind a thread of higher priority (the scan thread itself, at real-time
// priority). 10 ms late was seen on a loaded machine; an edge later than this
// counts as a change of its own. Erring long costs little: a change made within
// the margin of a missing edge is still recorded by its read, stamped there.
constexpr uint64_t kLateEdgeMarginNs = 50 * kNanosecondsPerMillisecond;

// Made by the first event wait of a start and closed by stop after the scan
// thread has ended: stop may write to it while a scan thread is ending, so it
// is never closed under a writer or a waiter.
std::atomic<int> g_wakeFd{-1};

int wakeDescriptor() {
    int fd = g_wakeFd.load();
    if (fd >= 0) return fd;
    UniqueFd created(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!created.valid()) return -1;
    int expected = -1;
    // The loser of a race closes its own; the winner's is kept for good.
    if (!g_wakeFd.compare_exchange_strong(expected, created.get())) return expected;
    return created.release();
}

void drainWake(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {}
}

uint64_t realtimeNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

int64_t stampOf(uint64_t ns) { return static_cast<int64_t>(ns / kNanosecondsPerMillisecond); }

int positionOf(const EventCard& card, uint32_t offset) {
    for (int position = 0; position < card.lineCount; ++position) {
        if (static_cast<uint32_t>(card.card->pins[position]) == offset) return position;
    }
    return -1;
}

// The first edge of a line after a read that owes it one: the edge whose level
// that read found, when stamped in time; any later edge is a new change.
bool lateEdgeOfLastRead(EventCard& card, int position, uint64_t ns) {
    uint64_t& until = card.lateEdgeUntilNs[position];
    if (until == 0) return false;
    bool late = ns <= until;
    until = 0;
    return late;
}

// The chip is gone (the request's poll reports an error, or its read fails
// with ENODEV): nothing will ever be queued again, and a waiter that kept the
// descriptor would wake at once, for good.
void hangUp(EventCard& card, const char* how) {
    if (card.hungUp) return;
    card.hungUp = true;
    gLogger.warn(
        "[EVENTS] I2CBus=%d ID=%d Chip=%d: %s; its events are not waited for any more, its health probes read it",
        card.card->i2cBus, card.card->id, card.chip, how);
}

void addEvent(LineEvents& line, uint64_t ns) {
    if (line.count == 0) line.firstNs = ns;
    if (line.count == 1) line.secondNs = ns;
    line.lastNs = ns;
    ++line.count;
}

// Gives the line's first event to the read before: the others stay.
void dropFirstEvent(LineEvents& line) {
    if (--line.count == 0) {
        line = LineEvents{};
        return;
    }
    line.firstNs = line.secondNs;
}

// `position`: a line's; a Pin2 line is filtered as its double point is.
bool lineFiltered(const EventCard& card, int position) {
    return card.filtered && inputFilterOnEdges(card.card->tagIndex[tagPositionOfLine(*card.card, position)]);
}

// The bit of its tag's level that an edge of the line flips.
uint8_t toggleOf(const InterfaceInfo& card, int line) { return line < card.tagCount && card.pairedLine[line] ? 2 : 1; }

// The line's own level in a read: a double point's on line is the high bit
// of its tag's value.
uint8_t lineLevel(const InterfaceInfo& card, const uint8_t* levels, int line) {
    return line < card.tagCount && card.pairedLine[line] ? static_cast<uint8_t>(levels[line] >> 1) : levels[line];
}

void keepFilterEdge(EventCard& card, int position, uint64_t ns) {
    if (card.filterEdges.size() == card.filterEdges.capacity()) {
        card.filterEdgesLost = true;
        return;
    }
    card.filterEdges.push_back(FilterEdge{ns, position});
}

// Takes every queued event: those stamped before readNs go to `current`, later
// ones stay pending for the next read. Returns how many the kernel dropped.
uint32_t takeEvents(EventCard& card, uint64_t readNs, LineEvents* current, EventsQueued queued) {
    uint32_t lost = 0;
    if (queued == EventsQueued::No) return lost;
    gpio_v2_line_event events[kEventBatch];
    int got;
    bool known = queued == EventsQueued::Yes;
    do {
        got = known ? line_v2::readQueuedEvents(card.card->lineFd, events, kEventBatch)
                    : line_v2::readEvents(card.card->lineFd, events, kEventBatch);
        known = false;
        if (got == -ENODEV) hangUp(card, "reading its events fails with ENODEV");
        for (int i = 0; i < got; ++i) {
            const gpio_v2_line_event& event = events[i];
            if (event.seqno > card.lastSeqno + 1) lost += event.seqno - card.lastSeqno - 1;
            if (event.seqno > card.lastSeqno) card.lastSeqno = event.seqno;
            int position = positionOf(card, event.offset);
            if (position < 0 || lateEdgeOfLastRead(card, position, event.timestamp_ns)) continue;
            addEvent(event.timestamp_ns < readNs ? current[position] : card.pending[position], event.timestamp_ns);
            if (lineFiltered(card, position)) keepFilterEdge(card, position, event.timestamp_ns);
        }
    } while (got == kEventBatch);
    return lost;
}

// The events of one line over two spans, in the order they were stamped.
LineEvents joined(const LineEvents& earlier, const LineEvents& later) {
    if (earlier.count == 0) return later;
    if (later.count == 0) return earlier;
    LineEvents both = earlier;
    if (earlier.count == 1) both.secondNs = later.firstNs;
    both.lastNs = later.lastNs;
    both.count += later.count;
    return both;
}

// One fresh level with its time tag: stored as a change, or handed to the
// tag's debounce and chatter filter, which decides, as for a polled change.
void passLevel(const EventCard& card, int index, uint8_t level, int64_t stampMs) {
    int64_t accepted = stampMs;
    if (inputFiltered(index) && !filterInputLevel(index, level, stampMs, accepted)) return;
    recordInputChangeAt(index, card.chip, level, accepted);
}

// The kept edges stamped before the read go to their lines' filters, in the
// order stamped; later ones wait for the next read. With `valid` false their
// count cannot be trusted (events were lost): they are dropped, and each read
// level then stands for itself.
void passFilterEdges(EventCard& card, uint64_t readNs, bool valid) {
    std::size_t kept = 0;
    for (const FilterEdge& edge : card.filterEdges) {
        if (edge.ns >= readNs) {
            card.filterEdges[kept++] = edge;
            continue;
        }
        AcceptedLevel accepted;
        const int index = card.card->tagIndex[tagPositionOfLine(*card.card, edge.position)];
        if (valid && filterInputEdge(index, stampOf(edge.ns), accepted, toggleOf(*card.card, edge.position)))
            recordInputChangeAt(index, card.chip, accepted.level, accepted.stampMs);
    }
    card.filterEdges.resize(kept);
}

void dropFilterEdgesBefore(EventCard& card, uint64_t ns) {
    std::erase_if(card.filterEdges, [ns](const FilterEdge& edge) { return edge.ns < ns; });
}

// The first kept edge of the line from `fromNs` on: the late edge of a change
// a read already found.
void dropFirstFilterEdge(EventCard& card, int position, uint64_t fromNs) {
    auto found = std::find_if(card.filterEdges.begin(), card.filterEdges.end(),
                              [&](const FilterEdge& edge) { return edge.position == position && edge.ns >= fromNs; });
    if (found != card.filterEdges.end()) card.filterEdges.erase(found);
}

void recordLine(const EventCard& card, int position, uint8_t level, const LineEvents& events, int64_t readMs) {
    int index = card.card->tagIndex[position];
    if (lineFiltered(card, position)) {
        // Its edges went to its filter before: the read only confirms the level.
        AcceptedLevel accepted;
        if (filterInputRead(index, level, readMs, accepted))
            recordInputChangeAt(index, card.chip, accepted.level, accepted.stampMs);
        return;
    }
    if (storedLevel(index) != level) {
        passLevel(card, index, level, events.count ? stampOf(events.firstNs) : readMs);
    } else if (events.count) {
        // Back at the level it had: a pulse shorter than the read, there and back.
        passLevel(card, index, static_cast<uint8_t>(level ? 0 : 1), stampOf(events.firstNs));
        passLevel(card, index, level, events.count > 1 ? stampOf(events.lastNs) : readMs);
    } else if (inputFilterPending(index)) {
        // An unchanged read is what accepts a candidate or releases a block.
        passLevel(card, index, level, readMs);
    }
}

// Between two reads a line that changed had an odd number of edges, one that
// did not an even number. Off by one, the read found a level whose edge the
// chip makes readable before it stamps and queues the event: that event is the
// change this read recorded, not a pulse, whether it was already taken (stamped
// after the read began) or comes later. A later one is owed for a bounded
// time only, so that on an expander that reported a short pulse as a single
// edge the line's next change is never taken for it.
void settleLateEdges(EventCard& card, const uint8_t* levels, const LineEvents* current, uint64_t readNs,
                     uint64_t readEndNs) {
    const uint64_t until = readEndNs + (readEndNs - readNs) + kLateEdgeMarginNs;
    for (int position = 0; position < card.lineCount; ++position) {
        const uint8_t level = lineLevel(*card.card, levels, position);
        bool changed = card.lastLevels[position] != level;
        bool oddEdges = current[position].count % 2 == 1;
        if (card.levelsKnown && changed != oddEdges) {
            LineEvents& later = card.pending[position];
            if (later.count && later.firstNs <= until) {
                if (lineFiltered(card, position)) dropFirstFilterEdge(card, position, readNs);
                dropFirstEvent(later);
            } else {
                card.lateEdgeUntilNs[position] = until;
                if (changed && current[position].count == 0) noteUnannouncedChange(card, position, until, readEndNs);
            }
        }
        card.lastLevels[position] = level;
    }
    card.levelsKnown = true;
}

bool anyEvents(const EventCard& card, const LineEvents* lines) {
    for (int position = 0; position < card.lineCount; ++position) {
        if (lines[position].count) return true;
    }
    return false;
}

// Edges went unseen (dropped by the kernel, or while the card did not
// answer): nothing can be told from their count until the next good read.
void forgetLevels(EventCard& card) {
    card.levelsKnown = false;
    for (int position = 0; position < card.lineCount; ++position) card.lateEdgeUntilNs[position] = 0;
}

// The descriptors of one wait: the wake descriptor first, then every event
// card that has not hung up.
class EventWaiter {
public:
    explicit EventWaiter(EventCards& cards) : cards_(cards) { rebuild(); }

    // Waits up to timeoutMs; services every card with events, or every card
    // at all (one look at every queue, then a read of each card). With
    // `cardReads`, each read of a card is listed there.
    void wait(int timeoutMs, uint8_t* levels, bool everyCard = false, CardReads* cardReads = nullptr) {
        bool readAgain = false;
        for (std::size_t i = 1; i < fds_.size(); ++i) readAgain = readAgain || owners_[i]->edgesPending;
        int ready = poll(fds_.data(), fds_.size(), readAgain ? 0 : timeoutMs);
        if (ready < 0) return;
        if (ready == 0 && !everyCard && !readAgain) return;
        if (fds_[0].revents) drainWake(fds_[0].fd);
        bool lostCard = false;
        for (std::size_t i = 1; i < fds_.size(); ++i) {
            EventCard& card = *owners_[i];
            // A removed card without events is read once per health pass: this
            // read, which is its probe.
            if (!fds_[i].revents && !card.edgesPending && !everyCard) continue;
            bool answered =
                serviceEventCard(card, levels, fds_[i].revents & POLLIN ? EventsQueued::Yes : EventsQueued::No);
            if (cardReads) cardReads->push_back(CardRead{card.card, answered});
            if (fds_[i].revents & (POLLERR | POLLHUP | POLLNVAL)) hangUp(card, "its request reports POLLHUP | POLLERR");
            lostCard = lostCard || card.hungUp;
        }
        if (lostCard) rebuild();
    }

private:
    void rebuild() {
        fds_.assign(1, pollfd{wakeDescriptor(), POLLIN, 0});
        owners_.assign(1, nullptr);
        for (EventCard& card : cards_) {
            if (card.hungUp) continue;
            fds_.push_back(pollfd{card.card->lineFd, POLLIN, 0});
            owners_.push_back(&card);
        }
    }

    EventCards& cards_;
    std::vector<pollfd> fds_;
    std::vector<EventCard*> owners_;
};

// A filtered input waiting out a candidate or a block needs its level every
// cycle, changed or not, as a polled one gets it; so does a healthy card whose
// interrupt stopped. A removed card is left to the health pass.
bool readEveryCycle(const EventCard& card) {
    if (card.hungUp) return false;
    if (card.delivery.interruptStopped && card.card->healthy) return true;
    if (!card.filtered || !card.card->healthy) return false;
    for (int position = 0; position < card.inputCount; ++position) {
        if (inputFilterPending(card.card->tagIndex[position])) return true;
    }
    return false;
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up, so that a wait never ends just before its deadline and spins.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

EventCards takeEventCards(PolledCards& cards) {
    EventCards events;
    auto isEventCard = [](const PolledCard& polled) { return polled.card->eventLines; };
    for (PolledCard& polled : cards) {
        if (!isEventCard(polled)) continue;
        EventCard& card = events.emplace_back();
        card.chip = polled.chip;
        card.card = polled.card;
        card.inputCount = polled.inputCount;
        card.lineCount = polled.inputCount + polled.card->extraLines;
        card.filtered = polled.filtered;
        // Twice what the kernel queues for the request (16 events a line, to a
        // power of two): the edges of one wait, and those kept from a failed read.
        if (card.filtered) card.filterEdges.reserve(2 * std::bit_ceil(16u * static_cast<unsigned>(card.lineCount)));
    }
    cards.erase(std::remove_if(cards.begin(), cards.end(), isEventCard), cards.end());
    return events;
}

namespace {

// A removal declared since the card's last read voids what is queued: edges
// stamped before it may be half of a pulse whose other half was never seen.
void noteRemoval(EventCard& card) {
    const bool healthy = card.card->healthy;
    if (card.wasHealthy && !healthy) card.levelsVoid = true;
    card.wasHealthy = healthy;
}

void voidEvents(EventCard& card) {
    for (int position = 0; position < card.lineCount; ++position) card.pending[position] = LineEvents{};
    card.filterEdges.clear();
    card.filterEdgesLost = false;
    forgetLevels(card);
}

// The read of a card whose events are void: what it finds is the lines'
// initial state, stamped at the read; edges stamped after it are kept.
bool learnLevels(EventCard& card, const uint8_t* levels, bool read, uint64_t readNs) {
    card.edgesPending = false;
    if (!read) {
        voidEvents(card);
        return false;
    }
    dropFilterEdgesBefore(card, readNs);
    card.filterEdgesLost = false;
    const int64_t readMs = stampOf(readNs);
    for (int position = 0; position < card.inputCount; ++position)
        recordLine(card, position, levels[position], LineEvents{}, readMs);
    for (int position = 0; position < card.lineCount; ++position)
        card.lastLevels[position] = lineLevel(*card.card, levels, position);
    card.levelsKnown = true;
    card.levelsVoid = false;
    card.edgesPending = anyEvents(card, card.pending);
    return true;
}

}  // namespace

bool serviceEventCard(EventCard& card, uint8_t* levels, EventsQueued queued) {
    noteRemoval(card);
    if (card.levelsVoid) voidEvents(card);
    LineEvents current[kMaxTagsPerInterface] = {};
    for (int position = 0; position < card.lineCount; ++position) {
        current[position] = card.pending[position];
        card.pending[position] = LineEvents{};
    }
    uint64_t readNs = realtimeNs();
    bool read = read_gpio_fast(*card.card, levels) == 0;
    uint64_t readEndNs = realtimeNs();
    uint32_t lost = takeEvents(card, readNs, current, queued);
    noteLostEvents(card, lost);
    if (lost || card.filterEdgesLost) noteCountsLost(*card.card, lost);
    if (card.levelsVoid || (!read && !card.card->healthy)) {
        card.levelsVoid = true;
        return learnLevels(card, levels, read, readNs);
    }
    if (!read || lost) forgetLevels(card);
    if (read) checkOwedEdges(card, readNs);
    if (!read) {
        // Nothing is known of the levels yet: the events wait for the next good
        // read, which the card's health decides, not a read at once.
        for (int position = 0; position < card.lineCount; ++position)
            card.pending[position] = joined(current[position], card.pending[position]);
        card.edgesPending = false;
        return false;
    }
    int64_t readMs = stampOf(readNs);
    passFilterEdges(card, readNs, lost == 0 && !card.filterEdgesLost);
    card.filterEdgesLost = false;
    for (int position = 0; position < card.inputCount; ++position) {
        recordLine(card, position, levels[position], current[position], readMs);
    }
    settleLateEdges(card, levels, current, readNs, readEndNs);
    card.edgesPending = anyEvents(card, card.pending);
    return true;
}

// Output writers wake the thread too, at any time: the lock keeps a write
// from reaching a descriptor that stop has closed and the number reused.
PiMutex g_wakeWriters;

void wakeScanThread() {
    std::lock_guard<PiMutex> writers(g_wakeWriters);
    int fd = g_wakeFd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    // A full counter already wakes the thread; nothing else can fail here.
    [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

void closeWakeDescriptor() {
    std::lock_guard<PiMutex> writers(g_wakeWriters);
    UniqueFd closed(g_wakeFd.exchange(-1));
}

void runEventLoop(PolledCards& polled, EventCards& events, std::chrono::milliseconds cyclePause, long healthIntervalMs,
                  uint8_t* levels) {
    using Clock = std::chrono::steady_clock;
    // A card without a handle (an output card, or one whose request failed)
    // has nothing to poll; left in, it would end every wait after one cycle.
    polled.erase(
        std::remove_if(polled.begin(), polled.end(), [](const PolledCard& card) { return card.card->lineFd < 1; }),
        polled.end());
    EventWaiter waiter(events);
    const auto healthInterval = std::chrono::milliseconds(healthIntervalMs + 1);
    auto lastHealthPass = Clock::now();
    auto nextPoll = lastHealthPass;
    CardReads reconciled;
    reconciled.reserve(events.size());
    // The first read of every card, as the first poll pass gives polled cards.
    for (EventCard& card : events) serviceEventCard(card, levels);
    while (DIDOdrvrunning.load()) {
        auto now = Clock::now();
        bool waiting = false;
        for (const EventCard& card : events) waiting = waiting || readEveryCycle(card);
        if ((!polled.empty() || waiting) && now >= nextPoll) {
            pollPass(polled, levels);
            for (EventCard& card : events) {
                if (readEveryCycle(card)) serviceEventCard(card, levels);
            }
            nextPoll = now + cyclePause;
        }
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - lastHealthPass).count() > healthIntervalMs) {
            // The reconcile read: catches an edge whose interrupt was lost, and
            // serves every card as its probe, so an idle card costs one read and a removed one is found back by its own
            // reader.
            reconciled.clear();
            waiter.wait(0, levels, true, &reconciled);
            healthPass(reconciled);
            lastHealthPass = now;
        }
        // A change that came without its event is told from the edge's time
        // on; a card found without its interrupt is read from the next cycle.
        for (EventCard& card : events) {
            if (owedEdgesDue(card, Clock::now())) serviceEventCard(card, levels);
            waiting = waiting || readEveryCycle(card);
        }
        auto deadline = lastHealthPass + healthInterval;
        if (!polled.empty() || waiting) deadline = std::min(deadline, nextPoll);
        serviceCounters();
        serve_command_feedback();
        deadline = std::min(deadline, command_feedback_due());
        for (const EventCard& card : events) {
            if (card.delivery.checkAt != Clock::time_point{}) deadline = std::min(deadline, card.delivery.checkAt);
        }
        if (!DIDOdrvrunning.load()) break;
        waiter.wait(millisecondsUntil(deadline), levels);
    }
}
