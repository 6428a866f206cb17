// Card health: a card that fails four probes in a row is declared removed and
// its tags marked bad; its first good probe declares it back.
#include <climits>

#include "../gpio/Gpio.h"
#include "ScanInternal.h"
#include "InputFilter.h"
#include "../tagdb/PointSettings.h"

namespace {

constexpr int kRemovalThreshold = 3;  // removed when failCount exceeds this

// Applies (quality & keepMask) | setBits to every listed tag and queues a record
// for each tag whose quality actually changed. A tag that keeps its quality
// costs one read: no clock, no lock. The chatter bits of a blocked tag are the
// input filter's to clear, never the probe's.
void changeListedQualities(const InterfaceInfo& card, uint8_t cardKeepMask, uint8_t setBits) {
    for (int position = 0; position < card.tagCount; ++position) {
        int index = card.tagIndex[position];
        const uint8_t keepMask = static_cast<uint8_t>(cardKeepMask | heldChatterBits(index));
        // The clock bits belong to the time tag the quality came with: a
        // change of the clock's state alone makes no record.
        const uint8_t quality = static_cast<uint8_t>(readTagLive(index).quality & ~g_clockQualityBits);
        if (((quality & keepMask) | setBits) == quality) continue;
        auto change = [&] {
            TagLiveState after = readTagLive(index);
            changeTagQuality(index, keepMask, setBits, after);
            return makeChangeRecord(after);
        };
        commitTagChange(index, change, [](std::size_t, const ExternTagData&) {});
    }
}

void probeFailed(InterfaceInfo& card) {
    // A card that stays away counts on; the count saturates instead of wrapping.
    if (card.failCount < INT_MAX) ++card.failCount;
    if (card.failCount <= kRemovalThreshold || !card.healthy) return;
    card.healthy = false;
    gLogger.error("[DI_CARD_REMOVED] I2CBus=%d ID=%d", card.i2cBus, card.id);
    dropInputCandidates(card);
    changeListedQualities(card, 0xFF, static_cast<uint8_t>(g_DefaultQuality & 0xFF));
}

void probeSucceeded(InterfaceInfo& card) {
    if (!card.healthy) gLogger.info("[DI_CARD_RECOVERED] I2CBus=%d ID=%d", card.i2cBus, card.id);
    card.failCount = 0;
    card.healthy = true;
    changeListedQualities(card, 0x00, 0x00);
}

}  // namespace

void check_interface_health(InterfaceInfo& card) {
    uint8_t levels[kLevelArraySize];
    recordProbeResult(card, read_gpio_fast(card, levels) >= 0);
}

void recordProbeResult(InterfaceInfo& card, bool answered) {
    if (answered)
        probeSucceeded(card);
    else
        probeFailed(card);
}
