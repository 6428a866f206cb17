// The older polling loop, kept as an exported thread function. It reads every
// card through gpioget_value_ioctl_fast, rewrites each polled tag on every read,
// queues nothing and logs every step. It must never run beside the scan thread,
// so nothing in the plug-in starts it.
#include <cinttypes>
#include <cstring>
#include <thread>

#include "../gpio/Gpio.h"
#include "ScanInternal.h"

namespace {

// The tag with exactly this name has its state logged at info level on every read, changed or not;
// the per-read line of other tags goes out at debug level only.
constexpr char kWatchedTag[] = "DIC07-1";

void dumpTags() {
    gLogger.debug("All Tag Before start  \n====================");
    for (int index = 0; index < tagCountNow(); ++index) {
        const TagInfo& tag = Tag[index];
        TagLiveState live = readTagLive(index);
        gLogger.debug("[TAG_VALUE] Interface=%s, I2CBus=%d, ID=%d, Value=%f, Quality=%d, Timestamp=%" PRId64,
                      tag.interfaceName, tag.i2cBus, tag.id, live.value, live.quality, live.timestamp);
    }
    gLogger.debug("====================");
}

void logTagState(int index, int chip, const TagLiveState& live, bool asInfo) {
    const TagInfo& tag = Tag[index];
    // Both log levels share one format, so a member pointer picks the logger method and the text
    // cannot drift apart between them.
    auto log = asInfo ? &KorvelLogger::Logger::info : &KorvelLogger::Logger::debug;
    (gLogger.*log)(
        "[TAG] %s Interface:%s, tagIndex=%d, Chip=%d, I2CBus=%d, ID=%d, Pin=%d, Value=%f, "
        "Quality=0x%02x , Timestamp=%" PRId64,
        tag.name, tag.interfaceName, index, chip, tag.i2cBus, tag.id, tag.pin, live.value, live.quality,
        live.timestamp);
}

void logTagChange(int index, int chip, const TagLiveState& live, int64_t oldTimestamp) {
    const TagInfo& tag = Tag[index];
    gLogger.info(
        "[TAG] %s Interface:%s, tagIndex=%d, Chip=%d, I2CBus=%d, ID=%d, Pin=%d, Value=%f, "
        "Quality=0x%02x , Timestamp=%" PRId64 ", Old Timestamp=%" PRId64 ", Diff=%d",
        tag.name, tag.interfaceName, index, chip, tag.i2cBus, tag.id, tag.pin, live.value, live.quality, live.timestamp,
        oldTimestamp, static_cast<int>(live.timestamp - oldTimestamp));
}

// The timestamp moves only when the level differs from the stored one, while value and quality 0
// are written each time. With value 0 stamped 1000 and level 1 read at 1250, the first write
// stores 1 still stamped 1000, the second stamps it 1250, and the change line shows Diff=250.
void updatePolledTag(int index, int chip, uint8_t level) {
    TagLiveState live = readTagLive(index);
    // The old level and stamp must be taken before live is overwritten below, or no change would
    // be found.
    int oldLevel = truncateToInt(live.value);
    int64_t oldTimestamp = live.timestamp;
    live.value = level;
    live.quality = 0;
    writeTagLive(index, live);
    // This runs ahead of the change test, so on a change it shows the new value with the old
    // timestamp.
    if (std::strcmp(Tag[index].name, kWatchedTag) == 0) logTagState(index, chip, live, true);
    if (level != oldLevel) {
        live.timestamp = pbsgetTime();
        writeTagLive(index, live);
        logTagChange(index, chip, live, oldTimestamp);
    }
    logTagState(index, chip, live, false);
}

}  // namespace

void legacyPollPass(LegacyCardRead read, uint8_t* levels) {
    for (const auto& [key, chip] : GPIOChip) {
        auto found = g_Interface.find(key);
        if (found == g_Interface.end() || key == kDoInterfaceKey) continue;
        InterfaceInfo& card = found->second;
        // The levels buffer is shared by all cards, so it must not be used after a failed read;
        // the card's tags keep their last value and quality.
        if (read(chip, card, levels) != 0) continue;
        gLogger.debug("[GPIO_READ] Interface=%s, Chip=%d, I2CBus=%d, ID=%d", key.c_str(), chip, card.i2cBus, card.id);
        for (int position = 0; position < card.tagCount; ++position) {
            int index = card.tagIndex[position];
            // A tag's position also indexes its level, and the first output tag ends the card, so
            // inputs must be listed ahead of outputs.
            if (isOutputType(Tag[index].type)) break;
            updatePolledTag(index, chip, levels[position]);
        }
    }
}

void* serverThreadFunc(void*) {
    const scan_thread::Role scanThread;
    loadDriverXML(g_filename);
    gpio_detect();
    dumpTags();
    uint8_t levels[kLevelArraySize];
    // The flag is tested once per pass, so a stop takes effect after the current pass and its
    // pause.
    while (DIDOdrvrunning.load()) {
        legacyPollPass(gpioget_value_ioctl_fast, levels);
        // The pause comes on top of the time the reads take, so a cycle lasts longer than 5 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gLogger.debug("Finished reading all gpio pins.");
    }
    return nullptr;
}
