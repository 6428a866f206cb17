// Kernel line handles (GPIO character device, ABI v1): one handle per input
// card, requested at start, and reads of all of a card's lines in one ioctl.
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../tagdb/LineModeSettings.h"
#include "../tagdb/PointSettings.h"
#include "Gpio.h"
#include "GpioParse.h"
#include "LineRequestV2.h"
#include "UniqueFd.h"

namespace {

constexpr char kHandleConsumer[] = "dido";
constexpr char kOneShotConsumer[] = "didodrv";

// The chip device is needed only while a handle is requested: the handle stays
// valid once the chip descriptor is closed.
class ChipDevice {
public:
    explicit ChipDevice(int chip) { std::snprintf(path_, sizeof path_, "/dev/gpiochip%d", chip); }

    bool open() {
        fd_.reset(::open(path_, O_RDONLY | O_CLOEXEC));
        return fd_.valid();
    }
    // The request's fd is the new handle; negative when the kernel refused it.
    // The chip's line count; 0 when the kernel does not say.
    int lineCount() const {
        gpiochip_info info{};
        return ioctl(fd_.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0 ? 0 : static_cast<int>(info.lines);
    }
    int requestLines(gpiohandle_request& request) const {
        return ioctl(fd_.get(), GPIO_GET_LINEHANDLE_IOCTL, &request);
    }
    const char* path() const { return path_; }

private:
    char path_[64];
    UniqueFd fd_;
};

// The owners of the card handles that the registry's lineFd fields name: the
// poll pass reads the number from the card record, and release_gpio_handles
// closes them all, so that the next start can request the same lines. Only the
// scan thread touches it, during set-up and at its end.
std::vector<UniqueFd> g_cardHandles;

// The card's new handle: kept here, named in the record.
void keepCardHandle(InterfaceInfo& card, int fd) {
    g_cardHandles.emplace_back(fd);
    card.lineFd = fd;
}

// Plain inputs without the active-low flag: the kernel reports electrical levels.
void prepareInputRequest(gpiohandle_request& request, const InterfaceInfo& card, const char* consumer) {
    std::memset(&request, 0, sizeof request);
    request.lines = static_cast<uint32_t>(lineCountOf(card));
    for (int i = 0; i < lineCountOf(card) && i < GPIOHANDLES_MAX; ++i)
        request.lineoffsets[i] = static_cast<uint32_t>(card.pins[i]);
    request.flags = GPIOHANDLE_REQUEST_INPUT;
    std::strncpy(request.consumer_label, consumer, sizeof request.consumer_label - 1);
}

// The poll pass's inversion, in blocks of a fixed length that the compiler
// turns into vector compares; a byte at a time it cost more than the read.
void invertLevels(const uint8_t* __restrict values, uint8_t* __restrict levels, int count) {
    constexpr int kBlock = 16;
    int i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        for (int j = 0; j < kBlock; ++j) levels[i + j] = activeLowLevel(values[i + j]);
    }
    for (; i < count; ++i) levels[i] = activeLowLevel(values[i]);
}

// Tags with Invert="1" are flipped after the card's inversion, so that their
// filters, events and records all see the flipped value.
[[gnu::noinline]] void invertTagLevels(const InterfaceInfo& card, uint8_t* levels, int count) {
    for (int position = 0; position < count; ++position) {
        const int index = card.tagIndex[position];
        if (g_tagInvert[index] && isPolledInputType(Tag[index].type)) levels[position] ^= 1;
    }
}

// A double point's value takes the place of its "on" line's level; its "off"
// line keeps its own level, after the same flips, at its line position.
[[gnu::noinline]] void combineDoublePoints(const InterfaceInfo& card, uint8_t* levels, int count) {
    for (int line = card.tagCount; line < count; ++line) {
        const int position = card.pairedLine[line] - 1;
        if (g_tagInvert[card.tagIndex[position]]) levels[line] ^= 1;
        levels[position] = doublePointState(levels[position], levels[line]);
    }
}

// `count` lines: the tag positions, then the Pin2 lines.
void tagLevels(const InterfaceInfo& card, const uint8_t* values, uint8_t* levels, int count) {
    invertLevels(values, levels, count);
    if (g_anyInputInverted) invertTagLevels(card, levels, std::min(count, static_cast<int>(card.tagCount)));
    if (card.extraLines) combineDoublePoints(card, levels, count);
}

// An event card's request is read with the v2 ioctl, with the same inversion.
int readEventCard(const InterfaceInfo& card, uint8_t* levels) {
    uint8_t values[GPIO_V2_LINES_MAX];
    const int count = std::min<int>(lineCountOf(card), GPIO_V2_LINES_MAX);
    if (line_v2::readLevels(card.lineFd, count, values) < 0) return -1;
    tagLevels(card, values, levels, count);
    return 0;
}

void markWithoutHandle(InterfaceInfo& card, bool healthy) {
    card.lineFd = -1;
    card.eventLines = false;
    card.healthy = healthy;
}

void markFailed(InterfaceInfo& card) {
    markWithoutHandle(card, false);
    ++card.failCount;
}

// A chip without an interrupt refuses edge detection; such a card, or one whose
// v2 request fails otherwise, keeps the v1 handle and is polled.
bool requestEventHandle(const char* name, InterfaceInfo& card) {
    int fd = line_v2::requestEventInputs(card.gpioChip, card.pins, lineCountOf(card), kHandleConsumer);
    if (fd < 0) {
        gLogger.info("[GPIO_INIT] Interface=%s chip=%d gives no edge events (errno %d: %s); its lines are polled", name,
                     card.gpioChip, -fd, std::strerror(-fd));
        return false;
    }
    keepCardHandle(card, fd);
    card.eventLines = true;
    card.healthy = true;
    card.failCount = 0;
    gLogger.info("[GPIO_INIT] SUCCESS interface=%s chip=%d fd=%d pins=%d events=1", name, card.gpioChip, card.lineFd,
                 card.tagCount);
    return true;
}

// A Pin2 beyond the chip would fail the card's whole request: that tag is
// read as a plain input instead.
void dropSecondLinesBeyondChip(const char* name, const ChipDevice& device, InterfaceInfo& card) {
    const int lines = device.lineCount();
    if (lines <= 0) return;
    for (int line = lineCountOf(card) - 1; line >= card.tagCount; --line) {
        if (card.pins[line] < lines) continue;
        const TagInfo& tag = Tag[card.tagIndex[card.pairedLine[line] - 1]];
        gLogger.warn(
            "[GPIO_INIT] Interface=%s: Pin2=\"%d\" on Tag %s is beyond the chip's %d lines; the tag is a plain "
            "input on Pin %d",
            name, card.pins[line], tag.name, lines, tag.pin);
        detachSecondLine(card, line);
    }
}

void requestCardHandle(const std::string& key, InterfaceInfo& card) {
    const char* name = key.c_str();
    if (cardHasOutputTag(card)) {
        gLogger.debug("[GPIO_INIT] Skipping XML DO interface key=%s", name);
        markWithoutHandle(card, true);
        return;
    }
    if (card.gpioChip < 0 || card.tagCount == 0) {
        gLogger.error("[GPIO_INIT] Invalid interface config key=%s GPIOChip=%d TagCount=%d", name, card.gpioChip,
                      card.tagCount);
        markWithoutHandle(card, false);
        return;
    }
    ChipDevice device(card.gpioChip);
    gLogger.debug("[GPIO_INIT] Opening device %s for interface %s", device.path(), name);
    if (!device.open()) {
        std::perror("[GPIO_INIT] open failed");
        gLogger.error("[GPIO_INIT] FAILED to open %s → DI card may be missing", device.path());
        markFailed(card);
        return;
    }
    if (card.extraLines) dropSecondLinesBeyondChip(name, device, card);
    if (card.tagCount > GPIOHANDLES_MAX) {
        gLogger.error("[GPIO_INIT] Too many GPIO lines requested (%d), max allowed=%d", card.tagCount, GPIOHANDLES_MAX);
        markWithoutHandle(card, false);
        return;
    }
    if (g_lineModes.inputEvents.load() && requestEventHandle(name, card)) return;
    gpiohandle_request request;
    prepareInputRequest(request, card, kHandleConsumer);
    for (int i = 0; i < card.tagCount; ++i)
        gLogger.debug("[GPIO_INIT] Interface=%s adding pin[%d]=%d", name, i, card.pins[i]);
    if (device.requestLines(request) < 0) {
        std::perror("[GPIO_INIT] ioctl failed");
        gLogger.error("[GPIO_INIT] IOCTL FAILED for %s → DI card not responding or pins invalid", device.path());
        markFailed(card);
        return;
    }
    keepCardHandle(card, request.fd);
    card.healthy = true;
    card.failCount = 0;
    gLogger.info("[GPIO_INIT] SUCCESS interface=%s chip=%d fd=%d pins=%d", name, card.gpioChip, card.lineFd,
                 card.tagCount);
}

}  // namespace

void init_gpio_handles() {
    for (const auto& [key, chip] : GPIOChip) {
        if (key == kDoInterfaceKey) {
            gLogger.debug("[GPIO_INIT] Skipping DO interface key=%s", key.c_str());
            continue;
        }
        auto configured = g_Interface.find(key);
        if (configured == g_Interface.end()) {
            gLogger.error("[GPIO_INIT] Interface not found for key=%s", key.c_str());
            continue;
        }
        requestCardHandle(key, configured->second);
    }
}

void release_gpio_handles() {
    for (auto& [key, card] : g_Interface) {
        if (card.lineFd < 1) continue;
        card.lineFd = -1;
        card.eventLines = false;
    }
    g_cardHandles.clear();
}

int read_gpio_fast(InterfaceInfo& card, uint8_t* levels) {
    if (card.lineFd < 1) return -1;
    if (card.eventLines) return readEventCard(card, levels);
    gpiohandle_data data;  // the kernel fills it whole
    if (ioctl(card.lineFd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) return -1;
    // A handle never covers more than GPIOHANDLES_MAX lines. The count is held
    // locally because stores through levels could alias the record.
    const int count = std::min<int>(lineCountOf(card), GPIOHANDLES_MAX);
    tagLevels(card, data.values, levels, count);
    return 0;
}

std::map<int, int> gpioget_value_ioctl(int chip, InterfaceInfo& card) {
    std::map<int, int> levels;
    // One request carries at most GPIOHANDLES_MAX lines; a larger card cannot be read this way.
    if (chip < 0 || card.tagCount <= 0 || card.tagCount > GPIOHANDLES_MAX) return levels;
    ChipDevice device(chip);
    if (!device.open()) {
        std::perror("gpiochip open failed");
        return levels;
    }
    gpiohandle_request request;
    prepareInputRequest(request, card, kOneShotConsumer);
    if (device.requestLines(request) < 0) {
        std::perror("GPIO_GET_LINEHANDLE_IOCTL failed");
        return levels;
    }
    const UniqueFd handle(request.fd);
    gpiohandle_data data{};
    if (ioctl(handle.get(), GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) {
        std::perror("GPIOHANDLE_GET_LINE_VALUES_IOCTL failed");
        return levels;
    }
    for (int i = 0; i < card.tagCount; ++i) levels[card.pins[i]] = activeLowLevel(data.values[i]);
    return levels;
}

int gpioget_value_ioctl_fast(int, InterfaceInfo&, uint8_t*) { return -1; }
