// Layout of the board's state file. Every process that uses the board maps
// this file, so it holds plain data and lock-free atomics only: no pointers,
// no std::string, nothing whose meaning depends on the address it is mapped at.
#pragma once

#include <linux/gpio.h>

#include <atomic>
#include <cstdint>

namespace vboard {

inline constexpr int kMaxChips = 32;
inline constexpr int kMaxLines = 128;
inline constexpr int kMaxToolFaults = 8;
inline constexpr int kMaxOpenChips = 256;
inline constexpr int kMaxLostNumbers = 256;
inline constexpr int kNameSize = GPIO_MAX_NAME_SIZE;
inline constexpr uint32_t kBoardMagic = 0x64726276;  // "vbrd"
inline constexpr uint32_t kBoardVersion = 4;
// Line requests of the v2 interface open at once, board-wide.
inline constexpr int kMaxRequests = 64;
// The most events a request can buffer: 16 per line of the largest request.
inline constexpr uint32_t kMaxRequestEvents = GPIO_V2_LINES_MAX * 16;
// An input that nothing drives sits at the pull-up level.
inline constexpr uint8_t kIdleLevel = 1;

enum class ChipState : uint32_t {
    Empty = 0,
    Present = 1,
    // Unregistered, kept for when the card comes back. It keeps no number of
    // its own: `number` is the one it had, for naming it.
    Removed = 2,
};

// Who holds a line or a chip device open: the process, its descriptor and the
// descriptor's board-wide id. pid 0 means nobody. A v2 line request is a pipe
// rather than a memfd, so that it can be polled; `pipeInode` tells it apart
// (0 for a memfd).
struct Holder {
    int32_t pid;
    int32_t fd;
    uint64_t handleId;
    uint64_t pipeInode;
};

// An open chip device of some process, which keeps the chip's number taken
// while it is open, even after the chip is unregistered. holder.pid 0: unused.
struct OpenChip {
    Holder holder;
    int32_t number;
};

struct LineSlot {
    std::atomic<uint8_t> inputLevel;   // level driven from outside the chip
    std::atomic<uint8_t> outputLevel;  // the chip's output latch
    std::atomic<uint8_t> isOutput;
    // Written and read under the board lock only.
    Holder holder;
    char consumer[kNameSize];
    // What the holder asked for, in GPIO_V2_LINE_FLAG_* form for v1 handles
    // too, and its debounce period: the line info shows them while held.
    uint64_t heldFlags;
    uint32_t debouncePeriodUs;
    uint32_t padding;
};

struct ChipSlot {
    std::atomic<uint32_t> state;      // ChipState
    std::atomic<uint32_t> instance;   // bumped at every registration
    std::atomic<int32_t> faultErrno;  // non-zero: the card does not answer
    std::atomic<int32_t> openErrno;   // non-zero: opening the device fails
    std::atomic<uint32_t> noIrq;      // non-zero: the chip has no interrupt
    // Fixed while the slot is in use; written under the board lock.
    int32_t number;
    uint32_t lineCount;
    char label[kNameSize];
    LineSlot lines[kMaxLines];
};

struct ToolFault {
    char tool[kNameSize];  // empty: unused entry
    int32_t err;
};

// One line of a v2 request: its offset, the flags it is configured with and
// the sequence number of its last edge event.
struct RequestLine {
    uint32_t offset;
    uint32_t lineSeqno;
    uint64_t flags;  // GPIO_V2_LINE_FLAG_*
    uint32_t debouncePeriodUs;
    uint32_t padding;
};

// A v2 line request and its event buffer, a ring that drops its oldest event
// when full, as the kernel's does. All of it under the board lock.
struct RequestSlot {
    Holder holder;  // pid 0: unused
    int32_t chip;   // index into BoardFile::chips
    uint32_t instance;
    uint32_t numLines;
    uint32_t seqno;     // of the request's last edge event
    uint32_t capacity;  // a power of two, at most kMaxRequestEvents
    uint32_t head;      // the oldest buffered event
    uint32_t count;
    // Non-zero: a full buffer drops the new event rather than the oldest, as
    // the kernel's v1 event FIFO does.
    uint32_t dropNewest;
    RequestLine lines[GPIO_V2_LINES_MAX];
    gpio_v2_line_event events[kMaxRequestEvents];
};

struct BoardFile {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t nonce;                        // tells handles of different boards apart
    uint64_t nextHandleId;                 // under the board lock
    ToolFault toolFaults[kMaxToolFaults];  // under the board lock
    OpenChip openChips[kMaxOpenChips];     // under the board lock
    // Numbers of chips unregistered while lines were requested: the kernel
    // never hands them out again.
    uint32_t lostCount;                    // under the board lock
    int32_t lostNumbers[kMaxLostNumbers];  // under the board lock
    ChipSlot chips[kMaxChips];
    RequestSlot requests[kMaxRequests];  // under the board lock
};

static_assert(std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

}  // namespace vboard
