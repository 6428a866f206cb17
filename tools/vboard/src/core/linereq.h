// What the GPIO character device's v2 line requests do, played on a board:
// requesting lines with a configuration, reading and setting values by mask,
// reconfiguring, and the edge events that a change of an input raises.
// Every operation returns 0 or an errno value and never throws, so the
// interposer can answer a system call with it directly.
//
// A request's descriptor is a pipe, so that poll, select and epoll wait on it
// like on the kernel's: it holds a byte exactly while the request's event
// buffer (in the board file) holds events. Whoever changes an input, in any
// process, buffers the event and writes that byte through /proc/PID/fd/FD.
#pragma once

#include "chardev.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace vboard {

struct LineRequest : RequestedLines {
    int slot = -1;  // index into BoardFile::requests
    uint32_t count = 0;
    uint8_t offsets[GPIO_V2_LINES_MAX] = {};
    // Bit i: line i is active-low. Only the process that made the request
    // reconfigures it, so the fast paths read this copy without the lock
    // (atomically: one thread may reconfigure while others read).
    alignas(8) uint64_t activeLow = 0;
};

// On success `request.fd` and `out.fd` hold the new request's descriptor.
int requestLinesV2(const ChipRef& chip, gpio_v2_line_request& request, LineRequest& out) noexcept;

// The fast paths: lock-free, no allocation, no system call.
int getValuesV2(const LineRequest& request, gpio_v2_line_values& values) noexcept;
// For in-process tests: `action` runs once, in the reading thread, right after
// the next getValuesV2 of this process has sampled its levels, so that a change
// can fall exactly between a reader's sample and its look at the event queue.
void afterNextValuesRead(std::function<void()> action);
int setValuesV2(const LineRequest& request, const gpio_v2_line_values& values) noexcept;

int setConfigV2(LineRequest& request, const gpio_v2_line_config& config) noexcept;

// read(2) on the request: as many whole events as fit, waiting for the first
// unless the descriptor is non-blocking. The byte count, or -errno.
ssize_t readEventsV2(const LineRequest& request, void* buffer, size_t size) noexcept;

// Frees the request's lines and event buffer; the caller closes its
// descriptor afterwards.
void releaseRequest(const LineRequest& request) noexcept;

// After the chip was unregistered (under the board lock): its requests
// become readable for good and their reads fail with ENODEV, so a waiting
// reader wakes. The 6.1 kernel answers poll on them with POLLHUP | POLLERR,
// which a pipe cannot report while its own descriptor writes it: the
// interposer's poll mends the answer (requestChipGone).
void wakeRequestsOf(Board& board, const ChipSlot& chip) noexcept;

// Whether the request's chip was unregistered (or registered again since):
// lock-free, so that every poll of the process can afford it.
bool requestChipGone(const LineRequest& request) noexcept;

// After input `offset` of `chip` changed to `level` (under the board lock):
// the edge event, if a request detects that edge on the line, stamped now or,
// when `stampNs` is not 0, then (on the request's clock).
void raiseEdgeEvent(Board& board, ChipSlot& chip, uint32_t offset, uint8_t level, uint64_t stampNs = 0) noexcept;

}  // namespace vboard
