#include "lineinfo.h"

#include "slots.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace vboard {
namespace {

// What the line info keeps of a holder's flags; the direction comes from the
// line itself, which keeps it after release, as a chip does.
constexpr uint64_t kShownHeldFlags =
    GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE |
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED |
    GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;

bool allZero(const uint32_t (&words)[4]) {
    for (uint32_t word : words)
        if (word != 0) return false;
    return true;
}

// Fills `info` for the line at `offset`, which the caller has set; under the
// board lock. Expander chips name no lines, so the name stays empty.
int describeLine(const ChipRef& chip, uint32_t offset, gpio_v2_line_info& info) {
    Board::Lock lock(*chip.board);
    ChipSlot& slot = chip.board->file().chips[chip.slot];
    if (!sameInstance(slot, chip.instance)) return ENODEV;
    if (offset >= slot.lineCount) return EINVAL;
    LineSlot& line = slot.lines[offset];
    std::memset(&info, 0, sizeof info);
    info.offset = offset;
    const bool output = line.isOutput.load(std::memory_order_acquire) != 0;
    info.flags = output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    if (!lineHeld(*chip.board, line)) return 0;
    info.flags |= GPIO_V2_LINE_FLAG_USED | (line.heldFlags & kShownHeldFlags);
    // A request without a consumer label is labelled "?".
    std::snprintf(info.consumer, sizeof info.consumer, "%s", line.consumer[0] != '\0' ? line.consumer : "?");
    if (line.debouncePeriodUs != 0) {
        info.attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        info.attrs[0].debounce_period_us = line.debouncePeriodUs;
        info.num_attrs = 1;
    }
    return 0;
}

}  // namespace

int lineInfoV2(const ChipRef& chip, gpio_v2_line_info& info) noexcept {
    if (!allZero(info.padding)) return EINVAL;
    const uint32_t offset = info.offset;
    return describeLine(chip, offset, info);
}

int lineInfoV1(const ChipRef& chip, gpioline_info& info) noexcept {
    gpio_v2_line_info v2;
    if (int err = describeLine(chip, info.line_offset, v2); err != 0) return err;
    static constexpr std::pair<uint64_t, uint32_t> kMap[] = {
        {GPIO_V2_LINE_FLAG_USED, GPIOLINE_FLAG_KERNEL},
        {GPIO_V2_LINE_FLAG_OUTPUT, GPIOLINE_FLAG_IS_OUT},
        {GPIO_V2_LINE_FLAG_ACTIVE_LOW, GPIOLINE_FLAG_ACTIVE_LOW},
        {GPIO_V2_LINE_FLAG_OPEN_DRAIN, GPIOLINE_FLAG_OPEN_DRAIN},
        {GPIO_V2_LINE_FLAG_OPEN_SOURCE, GPIOLINE_FLAG_OPEN_SOURCE},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, GPIOLINE_FLAG_BIAS_PULL_UP},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, GPIOLINE_FLAG_BIAS_PULL_DOWN},
        {GPIO_V2_LINE_FLAG_BIAS_DISABLED, GPIOLINE_FLAG_BIAS_DISABLE},
    };
    std::memset(&info, 0, sizeof info);
    info.line_offset = v2.offset;
    for (const auto& [v2Bit, v1Bit] : kMap)
        if ((v2.flags & v2Bit) != 0) info.flags |= v1Bit;
    std::memcpy(info.name, v2.name, sizeof info.name);
    std::memcpy(info.consumer, v2.consumer, sizeof info.consumer);
    return 0;
}

}  // namespace vboard
