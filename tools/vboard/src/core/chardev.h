// What the GPIO character device (ABI v1) does, played on a board: opening a
// chip, chip info, line requests, reading and writing line values, release.
// Every operation returns 0 or an errno value and never throws, so the
// interposer can answer a system call with it directly.
#pragma once

#include "board.h"

#include <linux/gpio.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace vboard {

// An open chip device. `fd`, `id` and `owner` are set for a device opened
// with openChipDevice, which keeps the chip's number taken while it is open.
struct ChipRef {
    std::shared_ptr<Board> board;
    int slot = -1;
    uint32_t instance = 0;
    uint64_t id = 0;
    int fd = -1;
    pid_t owner = 0;
};

// What every request of lines, v1 handle or v2 request, knows of itself.
// `fd` is its descriptor in the process that requested it (`owner`).
struct RequestedLines {
    std::shared_ptr<Board> board;
    ChipSlot* chip = nullptr;
    uint32_t instance = 0;
    uint64_t id = 0;
    int fd = -1;
    pid_t owner = 0;

    // Fills the fields above for a request made on `chip`, whose slot is `slot`.
    void madeOn(const ChipRef& chipRef, ChipSlot& slot, uint64_t requestId, int requestFd, pid_t by) {
        board = chipRef.board;
        chip = &slot;
        instance = chipRef.instance;
        id = requestId;
        fd = requestFd;
        owner = by;
    }
};

// A requested set of lines (ABI v1).
struct LineHandle : RequestedLines {
    bool output = false;
    bool activeLow = false;
    uint32_t count = 0;
    uint8_t offsets[GPIOHANDLES_MAX] = {};
};

// ENOENT: no such chip; the chip's open error (EACCES) when it is denied.
int openChip(const std::shared_ptr<Board>& board, int number, ChipRef& out) noexcept;
// As openChip, and makes the device's descriptor (`out.fd`): while it, or a
// copy of it in the same process, is open, the chip's number stays taken
// even after the chip is unregistered, as in the kernel. ENFILE when the
// board tracks too many open devices.
int openChipDevice(const std::shared_ptr<Board>& board, int number, bool closeOnExec, ChipRef& out) noexcept;
// After the device's descriptor was closed: the number is let go unless the
// process still has a copy of the descriptor.
void closeChipDevice(const ChipRef& chip) noexcept;

int chipInfo(const ChipRef& chip, gpiochip_info& info) noexcept;

// On success `request.fd` and `out.fd` hold the new handle's descriptor.
int requestLines(const ChipRef& chip, gpiohandle_request& request, LineHandle& out) noexcept;

// The fast path: lock-free, no allocation, no system call.
int getLineValues(const LineHandle& handle, gpiohandle_data& data) noexcept;
int setLineValues(const LineHandle& handle, const gpiohandle_data& data) noexcept;

// Makes this process the holder of the handle's lines, for a child that
// carries the descriptor on after its parent exits (a daemon).
void adoptLines(LineHandle& handle) noexcept;

// Makes this process the one that has the chip device open, for a child
// that carries the descriptor on after its parent exits.
void adoptChipDevice(ChipRef& chip) noexcept;

// Frees the handle's lines; the caller closes its descriptor afterwards.
void releaseLines(const LineHandle& handle) noexcept;

}  // namespace vboard
