#include "lineevent.h"

#include "slots.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vboard {
namespace {

constexpr uint32_t kValidHandleFlags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT |
                                       GPIOHANDLE_REQUEST_ACTIVE_LOW | GPIOHANDLE_REQUEST_OPEN_DRAIN |
                                       GPIOHANDLE_REQUEST_OPEN_SOURCE | GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                       GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;
constexpr uint32_t kValidEventFlags = GPIOEVENT_REQUEST_RISING_EDGE | GPIOEVENT_REQUEST_FALLING_EDGE;
constexpr uint32_t kBiasFlags =
    GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;
// The kernel's v1 event FIFO holds 16 events.
constexpr uint32_t kEventFifoSize = 16;

bool has(uint32_t flags, uint32_t bits) { return (flags & bits) != 0; }

// The kernel's rules for the flags of a v1 event request: events are looked
// for on inputs only.
int validateFlags(uint32_t handleFlags, uint32_t eventFlags) {
    if (has(handleFlags, ~kValidHandleFlags) || has(eventFlags, ~kValidEventFlags)) return EINVAL;
    if (has(handleFlags, GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE)) {
        return EINVAL;
    }
    if (__builtin_popcount(handleFlags & kBiasFlags) > 1) return EINVAL;
    return 0;
}

uint64_t v2FlagsOf(uint32_t handleFlags, uint32_t eventFlags) {
    static constexpr std::pair<uint32_t, uint64_t> kMap[] = {
        {GPIOHANDLE_REQUEST_ACTIVE_LOW, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
        {GPIOHANDLE_REQUEST_BIAS_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
        {GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
        {GPIOHANDLE_REQUEST_BIAS_DISABLE, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
    };
    uint64_t v2 = GPIO_V2_LINE_FLAG_INPUT;
    for (const auto& [v1Bit, v2Bit] : kMap)
        if (has(handleFlags, v1Bit)) v2 |= v2Bit;
    if (has(eventFlags, GPIOEVENT_REQUEST_RISING_EDGE)) v2 |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    if (has(eventFlags, GPIOEVENT_REQUEST_FALLING_EDGE)) v2 |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    return v2;
}

// What sets a v1 event request apart from the v2 request underneath: its
// line info shows no edge flags (the kernel sets those only for v2 edge
// detection), and its full buffer drops new events.
void makeV1(const LineRequest& request) {
    Board::Lock lock(*request.board);
    LineSlot& line = request.chip->lines[request.offsets[0]];
    line.heldFlags &= ~(GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING);
    request.board->file().requests[request.slot].dropNewest = 1;
}

// The kernel asks for the line's interrupt even when no edge is wanted.
bool chipHasIrq(const LineRequest& request) { return request.chip->noIrq.load(std::memory_order_relaxed) == 0; }

}  // namespace

int requestLineEvents(const ChipRef& chip, gpioevent_request& request, LineRequest& out) noexcept {
    const ChipSlot& slot = chip.board->file().chips[chip.slot];
    if (!sameInstance(slot, chip.instance)) return ENODEV;
    if (request.lineoffset >= slot.lineCount) return EINVAL;
    if (int err = validateFlags(request.handleflags, request.eventflags); err != 0) return err;

    gpio_v2_line_request lines{};
    lines.offsets[0] = request.lineoffset;
    std::memcpy(lines.consumer, request.consumer_label, sizeof lines.consumer);
    lines.consumer[sizeof lines.consumer - 1] = '\0';
    lines.config.flags = v2FlagsOf(request.handleflags, request.eventflags);
    lines.num_lines = 1;
    lines.event_buffer_size = kEventFifoSize;
    if (int err = requestLinesV2(chip, lines, out); err != 0) return err == ENXIO ? ENODEV : err;
    if (!chipHasIrq(out)) {
        releaseRequest(out);
        ::close(out.fd);
        return ENODEV;
    }
    makeV1(out);
    request.fd = out.fd;
    return 0;
}

int getLineEventValue(const LineRequest& request, gpiohandle_data& data) noexcept {
    gpio_v2_line_values values{};
    values.mask = 1;
    if (int err = getValuesV2(request, values); err != 0) return err;
    std::memset(&data, 0, sizeof data);
    data.values[0] = static_cast<uint8_t>(values.bits & 1);
    return 0;
}

ssize_t readLineEvents(const LineRequest& request, void* buffer, size_t size) noexcept {
    if (size < sizeof(gpioevent_data)) return -EINVAL;
    gpio_v2_line_event events[kEventFifoSize];
    size_t wanted = size / sizeof(gpioevent_data);
    if (wanted > kEventFifoSize) wanted = kEventFifoSize;
    const ssize_t n = readEventsV2(request, events, wanted * sizeof events[0]);
    if (n < 0) return n;
    auto* out = static_cast<unsigned char*>(buffer);
    const size_t count = static_cast<size_t>(n) / sizeof events[0];
    for (size_t i = 0; i < count; ++i) {
        gpioevent_data event{};
        event.timestamp = events[i].timestamp_ns;
        event.id =
            events[i].id == GPIO_V2_LINE_EVENT_RISING_EDGE ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
        std::memcpy(out + i * sizeof event, &event, sizeof event);
    }
    return static_cast<ssize_t>(count * sizeof(gpioevent_data));
}

}  // namespace vboard
