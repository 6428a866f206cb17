// The scan thread: once per start it loads the configuration, replaces the
// queues, finds the chips and opens the line handles; then it polls every input
// card that is not removed every cycle and probes the cards about ten times a
// second.
#include <cinttypes>
#include <chrono>
#include <optional>
#include <thread>

#include "../gpio/Gpio.h"
#include "../driver/CommandFeedback.h"
#include "../driver/Pulses.h"
#include "../driver/SafeState.h"
#include "../gpio/HeldOutputs.h"
#include "BusReaders.h"
#include "ScanInternal.h"
#include "EventWait.h"
#include "InputFilter.h"
#include "PulseCounters.h"
#include "../tagdb/LineModeSettings.h"
#include "../tagdb/PointSettings.h"

namespace {

constexpr std::chrono::milliseconds kCyclePause{5};
constexpr long kHealthIntervalMs = 100;

bool isDoInterfaceKey(const std::string& key) { return key == kDoInterfaceKey; }

void recordInputChange(int index, int chip, uint8_t level, int64_t timestamp) {
    if (isCounter(index)) {
        countAcceptedChange(index, level, timestamp);
        return;
    }
    const TagInfo& tag = Tag[index];
    int64_t oldTimestamp = readTagLive(index).timestamp;
    auto change = [&] {
        TagLiveState changed{static_cast<double>(level), withClockQuality(pointQualityBits(index, level)), timestamp};
        writeTagLive(index, changed);
        return makeChangeRecord(changed);
    };
    commitTagChange(index, change, [&](std::size_t queueLength, const ExternTagData& record) {
        gLogger.debug(
            "[TAG] %s Interface:%s, tagIndex=%d, Chip=%d, I2CBus=%d, ID=%d, Pin=%d, Value=%f, "
            "Quality=0x%02x , Timestamp=%" PRId64 ", Old Timestamp=%" PRId64 ", Diff=%d, Queue size=%d",
            tag.name, tag.interfaceName, index, chip, tag.i2cBus, tag.id, tag.pin, record.value, record.quality,
            record.timestamp, oldTimestamp, static_cast<int>(record.timestamp - oldTimestamp),
            static_cast<int>(queueLength));
    });
}

int inputPositions(const InterfaceInfo& card) {
    int position = 0;
    while (position < card.tagCount && !isOutputType(Tag[card.tagIndex[position]].type)) ++position;
    return position;
}

PolledCard makePolledCard(int chip, InterfaceInfo& card) {
    PolledCard polled{chip, &card, inputPositions(card), false};
    for (int position = 0; position < polled.inputCount; ++position)
        polled.filtered = polled.filtered || inputFiltered(card.tagIndex[position]);
    return polled;
}

// A card with filtered inputs also passes the levels of its filtered tags on
// while they wait out a candidate or a block, unchanged or not. The clock is
// read once per card, only when some tag needs it. From `first` on: the
// positions before it need nothing.
[[gnu::noinline]] void applyFilteredLevelsFrom(const PolledCard& polled, const uint8_t* levels, int first) {
    int64_t now = 0;
    for (int position = first; position < polled.inputCount; ++position) {
        const int index = polled.card->tagIndex[position];
        const uint8_t level = levels[position];
        if (level == storedLevel(index) && !inputFilterPending(index)) continue;
        if (now == 0) now = pbsgetTime();
        int64_t accepted = now;
        if (inputFiltered(index) && !filterInputLevel(index, level, now, accepted)) continue;
        recordInputChange(index, polled.chip, level, accepted);
    }
}

// While no tag of the card is pending, an unchanged input needs nothing but
// the comparison it has on a card without filters: the walk skips to the
// first changed input and leaves the rest of the card to the full loop.
void applyFilteredLevels(const PolledCard& polled, const uint8_t* levels) {
    int first = 0;
    if (!inputFilterPendingOnCard(*polled.card)) {
        while (first < polled.inputCount && levels[first] == storedLevel(polled.card->tagIndex[first])) ++first;
    }
    if (first < polled.inputCount) applyFilteredLevelsFrom(polled, levels, first);
}

// Records every input whose fresh level differs from its tag's stored value,
// whoever stored it, so a value left by any other path is corrected here.
void applyCardLevels(const PolledCard& polled, const uint8_t* levels) {
    if (polled.filtered) {
        applyFilteredLevels(polled, levels);
        return;
    }
    for (int position = 0; position < polled.inputCount; ++position) {
        int index = polled.card->tagIndex[position];
        if (storedLevel(index) == levels[position]) continue;
        recordInputChange(index, polled.chip, levels[position], pbsgetTime());
    }
}

void reportHealthChange(const std::string& key, int chip, const InterfaceInfo& card) {
    gLogger.debug("[HEALTH CHANGE] Interface=%s Chip=%d I2CBus=%d ID=%d | Healthy=%d FailCount=%d", key.c_str(), chip,
                  card.i2cBus, card.id, card.healthy ? 1 : 0, card.failCount);
}

void setUp() {
    // Takes since the last scan thread ended, under the names they were made with.
    reportDroppedRecords();
    announce_output_hold();
    loadDriverXML(g_filename);
    checkClockQuality();
    replaceChangeQueues(tagCountNow());
    gpio_detect();
    init_gpio_handles();
    hold_output_lines();
}

}  // namespace

void recordInputChangeAt(int index, int chip, uint8_t level, int64_t stampMs) {
    // An edge stamped a moment before the tag's last record (the health pass's
    // record of the card's return, made between the read and the edge's event)
    // is recorded at that record's millisecond, so that the tag's records stay
    // in time order; a step back larger than this is the wall clock's own.
    constexpr int64_t kOrderSlackMs = 1000;
    const int64_t last = readTagLive(index).timestamp;
    if (stampMs < last && last - stampMs <= kOrderSlackMs) stampMs = last;
    recordInputChange(index, chip, level, stampMs);
}

PolledCards polledCards() {
    prepareInputFilters();
    prepareCounters();
    PolledCards cards;
    for (const auto& [key, chip] : GPIOChip) {
        auto found = g_Interface.find(key);
        if (found == g_Interface.end() || isDoInterfaceKey(key)) continue;
        cards.push_back(makePolledCard(chip, found->second));
    }
    return cards;
}

namespace {

// Reads one card and records its changes; false when the read failed.
bool pollCard(const PolledCard& polled, uint8_t* levels) {
    if (read_gpio_fast(*polled.card, levels) != 0) return false;
    applyCardLevels(polled, levels);
    return true;
}

// A removed card is left to the health pass: every read of it fails, and on an
// I2C expander each failed read costs bus time and a kernel log line.
bool readEveryCycle(const PolledCard& polled) { return polled.card->healthy; }

// The one place where the health pass reads a card before its probe. A card
// that the poll pass leaves out is read here once, and that read is its probe,
// so a card that answers again has fresh values when it is declared back.
void probeCard(int chip, InterfaceInfo& card) {
    const PolledCard polled = makePolledCard(chip, card);
    if (readEveryCycle(polled)) {
        check_interface_health(card);
        return;
    }
    uint8_t levels[kLevelArraySize];
    recordProbeResult(card, pollCard(polled, levels));
}

const CardRead* readOf(const CardReads& reads, const InterfaceInfo& card) {
    for (const CardRead& read : reads)
        if (read.card == &card) return &read;
    return nullptr;
}

}  // namespace

void pollPass(PolledCards& cards, uint8_t* levels) {
    for (const PolledCard& polled : cards) {
        if (readEveryCycle(polled)) pollCard(polled, levels);
    }
}

void pollPassByBus(const PolledCards& cards, BusReaders& readers, uint8_t* levels) {
    for (std::size_t i = 0; i < cards.size(); ++i) readers.want(i, readEveryCycle(cards[i]));
    readers.start();
    for (std::size_t i : readers.ownCards()) {
        if (readEveryCycle(cards[i])) pollCard(cards[i], levels);
    }
    readers.finish();
    // The first bus's cards are the list's first positions; the readers' follow.
    for (std::size_t i = readers.ownCards().size(); i < cards.size(); ++i) {
        if (readEveryCycle(cards[i]) && readers.answered(i)) applyCardLevels(cards[i], readers.levels(i));
    }
}

void healthPass() { healthPass(CardReads{}); }

void healthPass(const CardReads& readBefore) {
    checkClockQuality();
    for (const auto& [key, chip] : GPIOChip) {
        if (isDoInterfaceKey(key)) continue;
        auto found = g_Interface.find(key);
        if (found == g_Interface.end()) {
            gLogger.warn("[HEALTH] Interface key NOT found in g_Interface: %s (chip=%d)", key.c_str(), chip);
            continue;
        }
        InterfaceInfo& card = found->second;
        // An output card has no line handle to probe; it stays as set-up left it.
        if (cardHasOutputTag(card)) continue;
        bool wasHealthy = card.healthy;
        if (const CardRead* read = readOf(readBefore, card))
            recordProbeResult(card, read->answered);
        else
            probeCard(chip, card);
        if (card.healthy != wasHealthy) reportHealthChange(key, chip, card);
    }
    reportDroppedRecords();
}

void* optimizedThreadFunc(void*) {
    const scan_thread::Role scanThread;
    setUp();
    applyScanPriority();
    // After the priority, which the heartbeat thread inherits.
    start_heartbeat();
    start_pulses();
    PolledCards cards = polledCards();
    uint8_t levels[kLevelArraySize];
    EventCards eventCards = takeEventCards(cards);
    // The event loop returns only once the run flag is down, so the poll loop below is then passed over.
    if (!eventCards.empty()) runEventLoop(cards, eventCards, kCyclePause, kHealthIntervalMs, levels);
    // Made after the priority, which its threads inherit.
    std::optional<BusReaders> busReaders;
    if (eventCards.empty() && g_lineModes.parallelBuses.load()) busReaders.emplace(cards);
    auto lastHealthPass = std::chrono::steady_clock::now();
    while (DIDOdrvrunning.load()) {
        if (busReaders && busReaders->active())
            pollPassByBus(cards, *busReaders, levels);
        else
            pollPass(cards, levels);
        serviceCounters();
        serve_command_feedback();
        auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - lastHealthPass).count() > kHealthIntervalMs) {
            healthPass();
            lastHealthPass = now;
        }
        std::this_thread::sleep_for(kCyclePause);
    }
    saveRetainedCounts();
    busReaders.reset();
    stop_heartbeat();
    stop_pulses();
    // Before the lines are given back: a held line is still held for it.
    drive_outputs_to_safe_state(SafeReason::stop);
    // Their writes' records, for a runtime that reads the queues after stop.
    serve_command_feedback();
    reportDroppedRecords();
    // Give the lines back, so that the next start can request them again.
    release_gpio_handles();
    release_output_lines();
    return nullptr;
}
