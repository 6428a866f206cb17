#include "linereq.h"

#include "holder.h"
#include "slots.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vboard {
namespace {

constexpr uint64_t kBiasFlags =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t kDirectionFlags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kDriveFlags = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t kEdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t kValidFlags = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kDirectionFlags | kDriveFlags | kEdgeFlags |
                                 GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE |
                                 kBiasFlags;

// True when at least one of `bits` is set, not necessarily all of them: has(flags,
// kDirectionFlags) holds for an input alone.
bool has(uint64_t flags, uint64_t bits) { return (flags & bits) != 0; }
// `index` must be below 64, since a wider shift is undefined. Callers that build a mask from a
// line count therefore treat a full request of 64 lines apart.
uint64_t bit(uint32_t index) { return uint64_t{1} << index; }

// Values may be read and set from several threads while another
// reconfigures the request.
uint64_t activeLowOf(const LineRequest& request) {
    // atomic_ref needs a non-const object, hence the cast; the value is only loaded. Relaxed order
    // is enough because no other data is published through this mask.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(request.activeLow)).load(std::memory_order_relaxed);
}

template <typename T, size_t N>
bool allZero(const T (&words)[N]) {
    for (const T& word : words) {
        if (word != 0) return false;
    }
    return true;
}

// The kernel's rules for one line's flags. The board, like a kernel built
// without a hardware timestamp engine, refuses that clock.
int validateFlags(uint64_t flags) {
    // The order decides the error: an unknown bit gives EINVAL even together with the hardware
    // clock, and that clock gives EOPNOTSUPP even when the remaining flags contradict each other.
    if (has(flags, ~kValidFlags)) return EINVAL;
    if (has(flags, GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE)) return EOPNOTSUPP;
    if (has(flags, GPIO_V2_LINE_FLAG_INPUT) && has(flags, GPIO_V2_LINE_FLAG_OUTPUT)) return EINVAL;
    if (has(flags, kEdgeFlags) && !has(flags, GPIO_V2_LINE_FLAG_INPUT)) return EINVAL;
    if (has(flags, GPIO_V2_LINE_FLAG_OPEN_DRAIN) && has(flags, GPIO_V2_LINE_FLAG_OPEN_SOURCE)) return EINVAL;
    if (has(flags, kDriveFlags) && !has(flags, GPIO_V2_LINE_FLAG_OUTPUT)) return EINVAL;
    if (has(flags, kBiasFlags) && !has(flags, kDirectionFlags)) return EINVAL;
    if (__builtin_popcountll(flags & kBiasFlags) > 1) return EINVAL;
    return 0;
}

// The first attribute of kind `id` whose mask covers line `index`, or nullptr.
const gpio_v2_line_attribute* attributeFor(const gpio_v2_line_config& config, uint32_t index, uint32_t id) {
    for (uint32_t i = 0; i < config.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i) {
        const gpio_v2_line_config_attribute& attr = config.attrs[i];
        if (attr.attr.id == id && has(attr.mask, bit(index))) return &attr.attr;
    }
    return nullptr;
}

uint64_t flagsFor(const gpio_v2_line_config& config, uint32_t index) {
    const gpio_v2_line_attribute* attr = attributeFor(config, index, GPIO_V2_LINE_ATTR_ID_FLAGS);
    return attr != nullptr ? attr->flags : config.flags;
}

uint8_t outputValueFor(const gpio_v2_line_config& config, uint32_t index) {
    const gpio_v2_line_attribute* attr = attributeFor(config, index, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
    // Both the attribute's mask and its values are indexed by position in the request, not by chip
    // offset. A line that no attribute covers starts at 0.
    return attr != nullptr && has(attr->values, bit(index)) ? 1 : 0;
}

int validateConfig(const gpio_v2_line_config& config, uint32_t lines) {
    if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) return EINVAL;
    if (!allZero(config.padding)) return EINVAL;
    for (uint32_t i = 0; i < lines; ++i) {
        const uint64_t flags = flagsFor(config, i);
        if (int err = validateFlags(flags); err != 0) return err;
        const bool debounced = attributeFor(config, i, GPIO_V2_LINE_ATTR_ID_DEBOUNCE) != nullptr;
        // The presence of the attribute counts, not its period, so even a period of 0 is refused
        // on a line that is not an input.
        if (debounced && !has(flags, GPIO_V2_LINE_FLAG_INPUT)) return EINVAL;
    }
    return 0;
}

uint32_t debounceFor(const gpio_v2_line_config& config, uint32_t index) {
    const gpio_v2_line_attribute* attr = attributeFor(config, index, GPIO_V2_LINE_ATTR_ID_DEBOUNCE);
    return attr != nullptr ? attr->debounce_period_us : 0;
}

// Edge detection and a debouncer both need the chip's interrupt; a period of
// 0 asks for no debouncer.
int edgeDetectorSetup(const ChipSlot& chip, uint64_t flags, uint32_t debounceUs) {
    const bool needsIrq = has(flags, kEdgeFlags) || debounceUs != 0;
    return needsIrq && chip.noIrq.load(std::memory_order_relaxed) != 0 ? ENXIO : 0;
}

// Sets a line's direction as the configuration asks; a line configured as
// neither input nor output is left as it is. Setting a direction talks to
// the chip, so a card that does not answer fails with its bus error.
int applyLineConfig(const ChipSlot& chip, LineSlot& line, RequestLine& state, uint64_t flags, uint8_t value,
                    uint32_t debounceUs) {
    state.flags = flags;
    line.heldFlags = flags;
    if (!has(flags, kDirectionFlags)) return 0;
    if (int fault = chip.faultErrno.load(std::memory_order_relaxed); fault != 0) return fault;
    if (has(flags, GPIO_V2_LINE_FLAG_OUTPUT)) {
        state.debouncePeriodUs = 0;
        line.debouncePeriodUs = 0;
        // Turns the logical value into the electrical level: value 1 on an active-low line stores
        // 1 ^ 1 = 0.
        line.outputLevel.store(value ^ static_cast<uint8_t>(has(flags, GPIO_V2_LINE_FLAG_ACTIVE_LOW)),
                               std::memory_order_relaxed);
        // The level is stored before this release store. A lock-free reader that loads isOutput
        // with acquire and sees 1 thus also sees the level that belongs to it.
        line.isOutput.store(1, std::memory_order_release);
        return 0;
    }
    line.isOutput.store(0, std::memory_order_release);
    // The line is already an input when this fails, and the debounce periods keep their former
    // values.
    if (int err = edgeDetectorSetup(chip, flags, debounceUs); err != 0) return err;
    state.debouncePeriodUs = debounceUs;
    line.debouncePeriodUs = debounceUs;
    return 0;
}

uint32_t bufferCapacity(uint32_t asked, uint32_t lines) {
    // Example: 3 lines with no size asked give 48, which becomes 64 below if the limit allows it.
    // The ring indexes with `& (capacity - 1)`, so it depends on the power of two.
    uint32_t size = asked == 0 ? lines * 16 : asked;
    if (size > kMaxRequestEvents) size = kMaxRequestEvents;
    // The kernel's FIFO rounds its size up to a power of two.
    uint32_t capacity = 1;
    while (capacity < size) capacity <<= 1;
    return capacity;
}

int freeRequestSlot(Board& board) {
    const uint32_t nonce = board.file().nonce;
    for (int i = 0; i < kMaxRequests; ++i) {
        RequestSlot& slot = board.file().requests[i];
        // A slot whose holder died without releasing it is taken over here. Testing pid 0 first
        // spares a look into /proc for a free slot. The caller must hold the board lock until the
        // slot is filled.
        if (slot.holder.pid == 0 || !holderAlive(slot.holder, nonce)) return i;
    }
    return -1;
}

// The pid alone would match other requests of the same process; the id tells them apart and also
// exposes a slot that has since gone to a later request.
bool ownedBy(const Holder& holder, pid_t pid, uint64_t id) { return holder.pid == pid && holder.handleId == id; }

// A pipe that one descriptor both reads and writes, so that it never reports
// a hang-up while the request is open.
int createRequestDescriptor(uint64_t& inode) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", ends[0]);
    // Opening the pipe again through /proc gives one descriptor with both directions, so the two
    // original ends can be closed. On Linux a read-write open of a pipe does not wait for a peer.
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    // Saved now because the calls to close below may overwrite the error that the caller reports.
    int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
    }
    errno = err;
    inode = st.st_ino;
    return fd;
}

// Makes the holder's descriptor readable; the byte stays until the buffer is
// read empty.
void signalHolder(const Holder& holder) {
    const int saved = errno;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(holder.pid), static_cast<int>(holder.fd));
    // Opening through /proc reaches the pipe in another process as well as in this one. O_NONBLOCK
    // keeps a full pipe from stalling the caller, which holds the board lock.
    int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        // The descriptor number may by now belong to a different file, so the byte is written only
        // if the inode is still the recorded one. A failed write on a full pipe loses nothing, as
        // that pipe is readable already.
        if (::fstat(fd, &st) == 0 && st.st_ino == holder.pipeInode) {
            const char byte = 1;
            [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
        }
        ::close(fd);
    }
    errno = saved;
}

// Empties the request's pipe without blocking: the byte count is asked
// first. Straight system calls, so that the interposer is not asked.
void drainPipe(int fd) {
    int pending = 0;
    if (::syscall(SYS_ioctl, fd, FIONREAD, &pending) != 0) return;
    char sink[64];
    while (pending > 0) {
        // Asking for no more than is pending keeps this read from waiting on a blocking
        // descriptor. With 100 bytes pending it takes up to 64, then the rest.
        long n = ::syscall(SYS_read, fd, sink, pending < 64 ? pending : 64);
        if (n <= 0) return;
        pending -= static_cast<int>(n);
    }
}

std::atomic<std::function<void()>*> g_afterValuesRead{nullptr};

void runAfterValuesRead() noexcept {
    // Without a waiting action a read costs just this load, not an atomic exchange.
    if (g_afterValuesRead.load(std::memory_order_relaxed) == nullptr) return;
    // The exchange hands the action to one thread only; another that also saw it set gets nullptr
    // and returns.
    std::unique_ptr<std::function<void()>> action(g_afterValuesRead.exchange(nullptr));
    if (!action) return;
    // An exception leaving this noexcept function would end the process, so standard ones are
    // reported and dropped.
    try {
        (*action)();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vboard: the action after a read failed: %s\n", error.what());
    }
}

uint64_t nowNs(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void putEvent(RequestSlot& slot, const gpio_v2_line_event& event) {
    const bool wasEmpty = slot.count == 0;
    if (slot.count == slot.capacity && slot.dropNewest != 0) return;
    if (slot.count == slot.capacity) {
        slot.head = (slot.head + 1) & (slot.capacity - 1);
        --slot.count;
    }
    slot.events[(slot.head + slot.count) & (slot.capacity - 1)] = event;
    ++slot.count;
    if (wasEmpty) signalHolder(slot.holder);
}

RequestSlot* requestHolding(Board& board, const LineSlot& line) {
    for (RequestSlot& slot : board.file().requests) {
        if (slot.holder.pid == line.holder.pid && slot.holder.handleId == line.holder.handleId) return &slot;
    }
    return nullptr;
}

bool edgeWanted(uint64_t flags, bool rising) {
    const uint64_t edges = flags & kEdgeFlags;
    if (edges == kEdgeFlags) return true;
    // With no edge flag set, `edges` is 0 and matches neither case, so the answer is false.
    return rising ? edges == GPIO_V2_LINE_FLAG_EDGE_RISING : edges == GPIO_V2_LINE_FLAG_EDGE_FALLING;
}

// Claims and configures the lines in request order; the first failure wins.
int claimLines(Board& board, ChipSlot& chip, const gpio_v2_line_request& request, RequestSlot& slot, const Holder& me) {
    const gpio_v2_line_config& config = request.config;
    for (uint32_t i = 0; i < request.num_lines; ++i) {
        const uint32_t offset = request.offsets[i];
        if (offset >= chip.lineCount) return EINVAL;
        LineSlot& line = chip.lines[offset];
        if (lineHeld(board, line)) return EBUSY;
        line.holder = me;
        // The precision bounds the read, so a label that fills the whole request field without a
        // terminator is cut instead of read past its end.
        std::snprintf(line.consumer, sizeof line.consumer, "%.*s", static_cast<int>(sizeof request.consumer - 1),
                      request.consumer);
        // Counted before the line is configured, so that after a failure freeRequest also releases
        // the line that failed.
        slot.numLines = i + 1;
        slot.lines[i] = RequestLine{offset, 0, 0, 0, 0};
        if (int err = applyLineConfig(chip, line, slot.lines[i], flagsFor(config, i), outputValueFor(config, i),
                                      debounceFor(config, i));
            err != 0) {
            return err;
        }
    }
    return 0;
}

// Frees what a request holds; under the board lock. As in the kernel,
// directions already changed stay changed.
void freeRequest(Board& board, RequestSlot& slot, ChipSlot& chip, pid_t pid, uint64_t id) {
    (void)board;
    // Owner and id come as arguments because slot.holder is still empty when a request fails
    // halfway. A line that carries another holder is left alone.
    for (uint32_t i = 0; i < slot.numLines; ++i) {
        LineSlot& line = chip.lines[slot.lines[i].offset];
        if (ownedBy(line.holder, pid, id)) freeLine(line);
    }
    slot.holder = Holder{};
    slot.numLines = 0;
    slot.count = 0;
}

}  // namespace

int requestLinesV2(const ChipRef& chip, gpio_v2_line_request& request, LineRequest& out) noexcept {
    if (request.num_lines == 0 || request.num_lines > GPIO_V2_LINES_MAX) return EINVAL;
    if (!allZero(request.padding)) return EINVAL;
    if (int err = validateConfig(request.config, request.num_lines); err != 0) return err;

    Board& board = *chip.board;
    Board::Lock lock(board);
    ChipSlot& slotOfChip = board.file().chips[chip.slot];
    if (!sameInstance(slotOfChip, chip.instance)) return ENODEV;
    const int index = freeRequestSlot(board);
    if (index < 0) return ENFILE;
    uint64_t inode = 0;
    const int fd = createRequestDescriptor(inode);
    if (fd < 0) return errno;
    const uint64_t id = board.file().nextHandleId++;
    const Holder me{static_cast<int32_t>(::getpid()), fd, id, inode};

    RequestSlot& slot = board.file().requests[index];
    slot.holder = Holder{};
    slot.chip = chip.slot;
    slot.instance = chip.instance;
    slot.numLines = 0;
    slot.seqno = 0;
    slot.capacity = bufferCapacity(request.event_buffer_size, request.num_lines);
    slot.head = 0;
    slot.count = 0;
    slot.dropNewest = 0;
    if (int err = claimLines(board, slotOfChip, request, slot, me); err != 0) {
        freeRequest(board, slot, slotOfChip, me.pid, id);
        ::close(fd);
        return err;
    }
    slot.holder = me;

    out.madeOn(chip, slotOfChip, id, fd, me.pid);
    out.slot = index;
    out.count = request.num_lines;
    out.activeLow = 0;
    for (uint32_t i = 0; i < request.num_lines; ++i) {
        out.offsets[i] = static_cast<uint8_t>(request.offsets[i]);
        if (has(slot.lines[i].flags, GPIO_V2_LINE_FLAG_ACTIVE_LOW)) out.activeLow |= bit(i);
    }
    request.fd = fd;
    return 0;
}

int getValuesV2(const LineRequest& request, gpio_v2_line_values& values) noexcept {
    const ChipSlot& chip = *request.chip;
    if (!sameInstance(chip, request.instance)) return ENODEV;
    uint64_t wanted = values.mask;
    // Drops mask bits beyond the request: 3 lines give bit(3) - 1 = 7. If nothing remains, the
    // call fails with EINVAL.
    if (request.count < GPIO_V2_LINES_MAX) wanted &= bit(request.count) - 1;
    if (wanted == 0) return EINVAL;
    if (int fault = chip.faultErrno.load(std::memory_order_relaxed); fault != 0) return fault;
    const uint64_t activeLow = activeLowOf(request);
    uint64_t bits = 0;
    for (uint32_t i = 0; i < request.count; ++i) {
        if (!has(wanted, bit(i))) continue;
        const LineSlot& line = chip.lines[request.offsets[i]];
        uint8_t level = line.isOutput.load(std::memory_order_acquire) != 0
                            ? line.outputLevel.load(std::memory_order_relaxed)
                            : line.inputLevel.load(std::memory_order_relaxed);
        // Active-low inverts the level: 1 on such a line reads as 0. Lines outside the mask read
        // as 0 too.
        if ((level != 0) != has(activeLow, bit(i))) bits |= bit(i);
    }
    values.bits = bits;
    runAfterValuesRead();
    return 0;
}

void afterNextValuesRead(std::function<void()> action) {
    // A pending action that has not run yet is replaced and deleted, not queued.
    delete g_afterValuesRead.exchange(new std::function<void()>(std::move(action)));
}

int setValuesV2(const LineRequest& request, const gpio_v2_line_values& values) noexcept {
    ChipSlot& chip = *request.chip;
    if (!sameInstance(chip, request.instance)) return ENODEV;
    uint64_t wanted = values.mask;
    if (request.count < GPIO_V2_LINES_MAX) wanted &= bit(request.count) - 1;
    if (wanted == 0) return EINVAL;
    // All chosen lines are checked before one is written, so a single input among them makes the
    // call fail without changing a level.
    for (uint32_t i = 0; i < request.count; ++i) {
        if (has(wanted, bit(i)) && chip.lines[request.offsets[i]].isOutput.load(std::memory_order_acquire) == 0) {
            return EPERM;
        }
    }
    // A chip driver's set cannot report an error: on a card that does not
    // answer the write is lost and the call still succeeds.
    if (chip.faultErrno.load(std::memory_order_relaxed) != 0) return 0;
    const uint64_t activeLow = activeLowOf(request);
    for (uint32_t i = 0; i < request.count; ++i) {
        if (!has(wanted, bit(i))) continue;
        const uint8_t level = has(values.bits, bit(i)) != has(activeLow, bit(i));
        chip.lines[request.offsets[i]].outputLevel.store(level, std::memory_order_relaxed);
    }
    return 0;
}

int setConfigV2(LineRequest& request, const gpio_v2_line_config& config) noexcept {
    ChipSlot& chip = *request.chip;
    if (!sameInstance(chip, request.instance)) return ENODEV;
    // The whole configuration is validated before the first line changes; only errors from the
    // chip can stop the loop midway.
    if (int err = validateConfig(config, request.count); err != 0) return err;
    Board::Lock lock(*request.board);
    RequestSlot& slot = request.board->file().requests[request.slot];
    if (!ownedBy(slot.holder, request.owner, request.id)) return ENODEV;
    for (uint32_t i = 0; i < request.count; ++i) {
        const uint64_t flags = flagsFor(config, i);
        // A line without a direction keeps its flags, polarity and debounce period as they were.
        if (!has(flags, kDirectionFlags)) continue;
        std::atomic_ref<uint64_t> activeLow(request.activeLow);
        if (has(flags, GPIO_V2_LINE_FLAG_ACTIVE_LOW)) {
            activeLow.fetch_or(bit(i), std::memory_order_relaxed);
        } else {
            activeLow.fetch_and(~bit(i), std::memory_order_relaxed);
        }
        LineSlot& line = chip.lines[request.offsets[i]];
        if (int err =
                applyLineConfig(chip, line, slot.lines[i], flags, outputValueFor(config, i), debounceFor(config, i));
            err != 0) {
            // Lines before this one keep the new configuration, and those after it keep the old
            // one.
            return err;
        }
    }
    return 0;
}

ssize_t readEventsV2(const LineRequest& request, void* buffer, size_t size) noexcept {
    constexpr size_t kEventSize = sizeof(gpio_v2_line_event);
    if (!sameInstance(*request.chip, request.instance)) return -ENODEV;
    if (size < kEventSize) return -EINVAL;
    auto* out = static_cast<unsigned char*>(buffer);
    for (;;) {
        size_t bytes = 0;
        {
            // The lock covers just this block. Holding it during the poll below would keep writers
            // from ever buffering the event being waited for.
            Board::Lock lock(*request.board);
            RequestSlot& slot = request.board->file().requests[request.slot];
            if (!ownedBy(slot.holder, request.owner, request.id)) return -ENODEV;
            // Only whole events are copied: at 48 bytes each, a 100-byte buffer takes two and its
            // last 4 bytes stay untouched.
            while (slot.count > 0 && size - bytes >= kEventSize) {
                std::memcpy(out + bytes, &slot.events[slot.head], kEventSize);
                slot.head = (slot.head + 1) & (slot.capacity - 1);
                --slot.count;
                bytes += kEventSize;
            }
            // Drained under the same lock as the count was read. Otherwise an event added in
            // between could lose its wake-up byte and leave a reader waiting beside a filled
            // buffer.
            if (slot.count == 0) drainPipe(request.fd);
        }
        if (bytes > 0) return static_cast<ssize_t>(bytes);
        // wakeRequestsOf sends a byte without an event, so a woken reader finds the ring empty and
        // learns here that the chip is gone.
        if (!sameInstance(*request.chip, request.instance)) return -ENODEV;
        const int flags = ::fcntl(request.fd, F_GETFL);
        if (flags < 0) return -errno;
        if ((flags & O_NONBLOCK) != 0) return -EAGAIN;
        pollfd wait{request.fd, POLLIN, 0};
        // Being woken does not promise an event, since another reader may have taken it; the loop
        // then looks again. A signal ends the wait with -EINTR.
        if (::poll(&wait, 1, -1) < 0) return -errno;
    }
}

void releaseRequest(const LineRequest& request) noexcept {
    if (!request.board) return;
    Board::Lock lock(*request.board);
    RequestSlot& slot = request.board->file().requests[request.slot];
    // A second release, or one whose slot has gone to another request, does nothing.
    if (!ownedBy(slot.holder, request.owner, request.id)) return;
    freeRequest(*request.board, slot, *request.chip, request.owner, request.id);
}

void wakeRequestsOf(Board& board, const ChipSlot& chip) noexcept {
    for (RequestSlot& slot : board.file().requests) {
        // A request with buffered events is skipped because its pipe already holds a byte.
        if (slot.holder.pid == 0 || &board.file().chips[slot.chip] != &chip || slot.count > 0) continue;
        if (holderAlive(slot.holder, board.file().nonce)) signalHolder(slot.holder);
    }
}

bool requestChipGone(const LineRequest& request) noexcept {
    return request.chip != nullptr && !sameInstance(*request.chip, request.instance);
}

void raiseEdgeEvent(Board& board, ChipSlot& chip, uint32_t offset, uint8_t level, uint64_t stampNs) noexcept {
    if (static_cast<ChipState>(chip.state.load(std::memory_order_relaxed)) != ChipState::Present) return;
    LineSlot& line = chip.lines[offset];
    // Only requests have a pipe inode, so a line held without one has nowhere to send an event.
    // Outputs raise none.
    if (line.holder.pipeInode == 0 || line.isOutput.load(std::memory_order_acquire) != 0) return;
    // No interrupt, or a card that does not answer: the chip reports nothing.
    if (chip.noIrq.load(std::memory_order_relaxed) != 0 || chip.faultErrno.load(std::memory_order_relaxed) != 0) {
        return;
    }
    if (!lineHeld(board, line)) return;
    RequestSlot* slot = requestHolding(board, line);
    if (slot == nullptr || &board.file().chips[slot->chip] != &chip) return;
    for (uint32_t i = 0; i < slot->numLines; ++i) {
        RequestLine& state = slot->lines[i];
        if (state.offset != offset) continue;
        // Edges are judged on the logical value: a level falling to 0 on an active-low line is a
        // rising edge.
        const bool rising = (level != 0) != has(state.flags, GPIO_V2_LINE_FLAG_ACTIVE_LOW);
        // Returns before the counters move, so an undetected edge leaves no gap in the sequence
        // numbers.
        if (!edgeWanted(state.flags, rising)) return;
        gpio_v2_line_event event{};
        event.timestamp_ns =
            stampNs != 0
                ? stampNs
                : nowNs(has(state.flags, GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC);
        event.id = rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
        event.offset = offset;
        event.line_seqno = ++state.lineSeqno;
        // A request of one line numbers its events by the line's count.
        event.seqno = slot->numLines == 1 ? event.line_seqno : ++slot->seqno;
        putEvent(*slot, event);
        return;
    }
}

}  // namespace vboard
