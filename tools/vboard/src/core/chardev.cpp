#include "chardev.h"

#include "holder.h"
#include "slots.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vboard {
namespace {

constexpr uint32_t kValidFlags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW |
                                 GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE |
                                 GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
                                 GPIOHANDLE_REQUEST_BIAS_DISABLE;

bool has(uint32_t flags, uint32_t bit) { return (flags & bit) != 0; }

// The kernel's rules for the flags of a v1 line request.
int validateFlags(uint32_t flags) {
    const bool input = has(flags, GPIOHANDLE_REQUEST_INPUT);
    const bool output = has(flags, GPIOHANDLE_REQUEST_OUTPUT);
    const bool drain = has(flags, GPIOHANDLE_REQUEST_OPEN_DRAIN);
    const bool source = has(flags, GPIOHANDLE_REQUEST_OPEN_SOURCE);
    // Each test gives 0 or 1, so the sum counts the bias flags: pull-up together with pull-down
    // gives 2 and is refused below.
    const int biases = has(flags, GPIOHANDLE_REQUEST_BIAS_PULL_UP) + has(flags, GPIOHANDLE_REQUEST_BIAS_PULL_DOWN) +
                       has(flags, GPIOHANDLE_REQUEST_BIAS_DISABLE);
    if ((flags & ~kValidFlags) != 0) return EINVAL;
    if (input && output) return EINVAL;
    if (drain && source) return EINVAL;
    // Open drain and open source need the output flag, and a bias needs either direction. A
    // request with neither direction passes if it asks for none of these, and leaves the line's
    // direction as it is.
    if (!output && (drain || source)) return EINVAL;
    if (!input && !output && biases > 0) return EINVAL;
    if (biases > 1) return EINVAL;
    return 0;
}

// A v1 request's flags as the v2 line flags the kernel keeps for the line.
uint64_t v2FlagsOf(uint32_t flags) {
    // The two interfaces place the same options at different bits, so the flags cannot be copied
    // over: output with active-low is 0x6 in v1 form and 0xa in v2 form.
    static constexpr std::pair<uint32_t, uint64_t> kMap[] = {
        {GPIOHANDLE_REQUEST_INPUT, GPIO_V2_LINE_FLAG_INPUT},
        {GPIOHANDLE_REQUEST_OUTPUT, GPIO_V2_LINE_FLAG_OUTPUT},
        {GPIOHANDLE_REQUEST_ACTIVE_LOW, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
        {GPIOHANDLE_REQUEST_OPEN_DRAIN, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
        {GPIOHANDLE_REQUEST_OPEN_SOURCE, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
        {GPIOHANDLE_REQUEST_BIAS_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
        {GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
        {GPIOHANDLE_REQUEST_BIAS_DISABLE, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
    };
    uint64_t v2 = 0;
    for (const auto& [v1Bit, v2Bit] : kMap)
        if (has(flags, v1Bit)) v2 |= v2Bit;
    return v2;
}

// Undoes the claims of a request that failed part-way. As in the kernel,
// directions already changed stay changed.
void releaseClaimed(ChipSlot& slot, const gpiohandle_request& request, uint32_t claimed, uint64_t id) {
    for (uint32_t i = 0; i < claimed; ++i) {
        LineSlot& line = slot.lines[request.lineoffsets[i]];
        if (line.holder.handleId == id) freeLine(line);
    }
}

// Claims and configures the lines in request order; the first failure wins,
// as in the kernel's per-line loop.
int claimLines(Board& board, ChipSlot& slot, const gpiohandle_request& request, const Holder& me) {
    const uint32_t flags = request.flags;
    const bool activeLow = has(flags, GPIOHANDLE_REQUEST_ACTIVE_LOW);
    for (uint32_t i = 0; i < request.lines; ++i) {
        const uint32_t offset = request.lineoffsets[i];
        // Offsets are checked one at a time, so a bad third offset is found after two lines were
        // claimed; releasing `i` entries, here 2, gives those back.
        if (offset >= slot.lineCount) {
            releaseClaimed(slot, request, i, me.handleId);
            return EINVAL;
        }
        LineSlot& line = slot.lines[offset];
        if (lineHeld(board, line)) {
            releaseClaimed(slot, request, i, me.handleId);
            return EBUSY;
        }
        // The claim is written before the card's fault is looked at, so the fault path below has
        // this line to undo as well and passes i + 1.
        line.holder = me;
        std::snprintf(line.consumer, sizeof line.consumer, "%.*s", static_cast<int>(sizeof request.consumer_label - 1),
                      request.consumer_label);
        line.heldFlags = v2FlagsOf(flags);
        // Setting a direction talks to the chip, so a card that does not answer
        // refuses the request with its bus error.
        const bool setsDirection = has(flags, GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_INPUT);
        // A request with no direction flag does not touch the chip, so it succeeds even while the
        // card has a fault set.
        if (int fault = slot.faultErrno.load(std::memory_order_relaxed); setsDirection && fault != 0) {
            releaseClaimed(slot, request, i + 1, me.handleId);
            return fault;
        }
        if (has(flags, GPIOHANDLE_REQUEST_OUTPUT)) {
            // Values in a request are logical and the latch is physical: on an active-low line a
            // default of 1 stores level 0, and a default of 0 stores 1. Any non-zero default
            // counts as 1.
            uint8_t level = (request.default_values[i] != 0) != activeLow;
            line.outputLevel.store(level, std::memory_order_relaxed);
            // The latch is stored first and the direction released after it, so that a lock-free
            // reader that sees the line as an output also sees this level, not an older one.
            line.isOutput.store(1, std::memory_order_release);
        } else if (has(flags, GPIOHANDLE_REQUEST_INPUT)) {
            line.isOutput.store(0, std::memory_order_release);
        }
    }
    return 0;
}

// The registered chip `number` if it may be opened; under the board lock.
int openableChip(Board& board, int number, int& index) {
    index = findChip(board, number, ChipState::Present);
    // The presence test comes first, so an unregistered chip reads ENOENT even if an open error is
    // set on it.
    if (index < 0) return ENOENT;
    return board.file().chips[index].openErrno.load(std::memory_order_relaxed);
}

OpenChip* unusedOpenChip(Board& board) {
    for (OpenChip& open : board.file().openChips) {
        if (!chipStillOpen(board, open)) return &open;
    }
    return nullptr;
}

void refer(const std::shared_ptr<Board>& board, int index, ChipRef& out) {
    out.board = board;
    out.slot = index;
    out.instance = board->file().chips[index].instance.load(std::memory_order_relaxed);
}

}  // namespace

int openChip(const std::shared_ptr<Board>& board, int number, ChipRef& out) noexcept {
    Board::Lock lock(*board);
    int index = -1;
    if (int err = openableChip(*board, number, index); err != 0) return err;
    refer(board, index, out);
    return 0;
}

int openChipDevice(const std::shared_ptr<Board>& board, int number, bool closeOnExec, ChipRef& out) noexcept {
    Board::Lock lock(*board);
    int index = -1;
    if (int err = openableChip(*board, number, index); err != 0) return err;
    // The record is looked for before the descriptor is made, so a full table returns ENFILE with
    // nothing to close.
    OpenChip* record = unusedOpenChip(*board);
    if (record == nullptr) return ENFILE;
    const uint64_t id = board->file().nextHandleId++;
    int fd = createBoardDescriptor(board->file().nonce, id, closeOnExec);
    if (fd < 0) return errno;
    const Holder me{static_cast<int32_t>(::getpid()), fd, id, 0};
    *record = OpenChip{me, number};
    refer(board, index, out);
    out.id = id;
    out.fd = fd;
    out.owner = me.pid;
    return 0;
}

void closeChipDevice(const ChipRef& chip) noexcept {
    // A ref filled by openChip keeps id 0 and has no record to let go.
    if (!chip.board || chip.id == 0) return;
    Board::Lock lock(*chip.board);
    for (OpenChip& open : chip.board->file().openChips) {
        if (open.holder.pid == chip.owner && open.holder.handleId == chip.id) chipStillOpen(*chip.board, open);
    }
}

int chipInfo(const ChipRef& chip, gpiochip_info& info) noexcept {
    Board::Lock lock(*chip.board);
    const ChipSlot& slot = chip.board->file().chips[chip.slot];
    if (!sameInstance(slot, chip.instance)) return ENODEV;
    std::memset(&info, 0, sizeof info);
    std::snprintf(info.name, sizeof info.name, "gpiochip%d", static_cast<int>(slot.number));
    std::snprintf(info.label, sizeof info.label, "%s", slot.label);
    info.lines = slot.lineCount;
    return 0;
}

int requestLines(const ChipRef& chip, gpiohandle_request& request, LineHandle& out) noexcept {
    if (request.lines == 0 || request.lines > GPIOHANDLES_MAX) return EINVAL;
    if (int err = validateFlags(request.flags); err != 0) return err;

    Board& board = *chip.board;
    Board::Lock lock(board);
    const uint64_t id = board.file().nextHandleId++;
    // The descriptor is made before any line is claimed because the holder written to each line
    // contains it. Every later failure therefore has to close it.
    int fd = createBoardDescriptor(board.file().nonce, id, true);
    if (fd < 0) return errno;
    ChipSlot& slot = board.file().chips[chip.slot];
    int err = sameInstance(slot, chip.instance) ? 0 : ENODEV;
    const Holder me{static_cast<int32_t>(::getpid()), fd, id, 0};
    if (err == 0) err = claimLines(board, slot, request, me);
    if (err != 0) {
        ::close(fd);
        return err;
    }
    out.madeOn(chip, slot, id, fd, me.pid);
    out.output = has(request.flags, GPIOHANDLE_REQUEST_OUTPUT);
    out.activeLow = has(request.flags, GPIOHANDLE_REQUEST_ACTIVE_LOW);
    out.count = request.lines;
    // Narrowing to a byte loses nothing: claimLines accepted only offsets below lineCount, and a
    // chip has at most 128 lines, so the largest is 127.
    for (uint32_t i = 0; i < request.lines; ++i) out.offsets[i] = static_cast<uint8_t>(request.lineoffsets[i]);
    request.fd = fd;
    return 0;
}

int getLineValues(const LineHandle& handle, gpiohandle_data& data) noexcept {
    const ChipSlot& slot = *handle.chip;
    if (!sameInstance(slot, handle.instance)) return ENODEV;
    if (int fault = slot.faultErrno.load(std::memory_order_relaxed); fault != 0) return fault;
    std::memset(&data, 0, sizeof data);
    for (uint32_t i = 0; i < handle.count; ++i) {
        const LineSlot& line = slot.lines[handle.offsets[i]];
        uint8_t level = line.isOutput.load(std::memory_order_acquire) != 0
                            ? line.outputLevel.load(std::memory_order_relaxed)
                            : line.inputLevel.load(std::memory_order_relaxed);
        // Levels are 0 or 1, so the XOR flips them exactly when the handle is active-low: level 0
        // then reads as 1.
        data.values[i] = level ^ static_cast<uint8_t>(handle.activeLow);
    }
    return 0;
}

int setLineValues(const LineHandle& handle, const gpiohandle_data& data) noexcept {
    ChipSlot& slot = *handle.chip;
    if (!sameInstance(slot, handle.instance)) return ENODEV;
    if (!handle.output) return EPERM;
    // A chip driver's set cannot report an error: on a card that does not
    // answer the write is lost and the call still succeeds.
    if (slot.faultErrno.load(std::memory_order_relaxed) != 0) return 0;
    for (uint32_t i = 0; i < handle.count; ++i) {
        uint8_t level = (data.values[i] != 0) != handle.activeLow;
        slot.lines[handle.offsets[i]].outputLevel.store(level, std::memory_order_relaxed);
    }
    return 0;
}

void adoptLines(LineHandle& handle) noexcept {
    Board::Lock lock(*handle.board);
    const pid_t self = ::getpid();
    for (uint32_t i = 0; i < handle.count; ++i) {
        LineSlot& line = handle.chip->lines[handle.offsets[i]];
        // Lines that no longer carry this handle's id stay as they are. The old owner is needed
        // for the comparison, so `handle.owner` changes only after the loop; releaseLines then
        // matches the new pid.
        if (line.holder.pid == handle.owner && line.holder.handleId == handle.id) line.holder.pid = self;
    }
    handle.owner = self;
}

void adoptChipDevice(ChipRef& chip) noexcept {
    if (!chip.board || chip.id == 0) return;
    Board::Lock lock(*chip.board);
    const pid_t self = ::getpid();
    for (OpenChip& open : chip.board->file().openChips) {
        if (open.holder.pid == chip.owner && open.holder.handleId == chip.id) open.holder.pid = self;
    }
    chip.owner = self;
}

void releaseLines(const LineHandle& handle) noexcept {
    if (!handle.board) return;
    Board::Lock lock(*handle.board);
    ChipSlot& slot = *handle.chip;
    for (uint32_t i = 0; i < handle.count; ++i) {
        LineSlot& line = slot.lines[handle.offsets[i]];
        // After a child has adopted the lines, its parent's copy of the handle still names the
        // parent as owner, so a release there matches nothing and the child keeps the lines.
        if (line.holder.pid == handle.owner && line.holder.handleId == handle.id) freeLine(line);
    }
}

}  // namespace vboard
