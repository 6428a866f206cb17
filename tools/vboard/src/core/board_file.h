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
inline constexpr int kNameSize = GPIO_MAX_NAME_SIZE;
inline constexpr uint32_t kBoardMagic = 0x64726276;  // "vbrd"
inline constexpr uint32_t kBoardVersion = 1;
// An input that nothing drives sits at the pull-up level.
inline constexpr uint8_t kIdleLevel = 1;

enum class ChipState : uint32_t {
  Empty = 0,
  Present = 1,
  // Unregistered; its number is kept for when the card comes back.
  Removed = 2,
  // Unregistered and superseded by a new registration under another number,
  // kept only until the handles that still hold its lines are closed.
  Zombie = 3,
};

// Who holds a line: the process, the descriptor of its line handle and the
// handle's board-wide id. pid 0 means the line is free.
struct Holder {
  int32_t pid;
  int32_t fd;
  uint64_t handleId;
};

struct LineSlot {
  std::atomic<uint8_t> inputLevel;   // level driven from outside the chip
  std::atomic<uint8_t> outputLevel;  // the chip's output latch
  std::atomic<uint8_t> isOutput;
  // Written and read under the board lock only.
  Holder holder;
  char consumer[kNameSize];
};

struct ChipSlot {
  std::atomic<uint32_t> state;     // ChipState
  std::atomic<uint32_t> instance;  // bumped at every registration
  std::atomic<int32_t> faultErrno; // non-zero: the card does not answer
  std::atomic<int32_t> openErrno;  // non-zero: opening the device fails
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

struct BoardFile {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
  uint32_t nonce;  // tells handles of different boards apart
  uint64_t nextHandleId;  // under the board lock
  ToolFault toolFaults[kMaxToolFaults];  // under the board lock
  ChipSlot chips[kMaxChips];
};

static_assert(std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

}  // namespace vboard
