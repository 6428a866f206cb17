// Line requests of the GPIO character device's v2 interface: input lines with
// edge events stamped on the real-time clock, and single output lines that the
// driver holds. Every function returns a negative errno on failure. Any
// thread: they share nothing. A returned descriptor is the caller's to own,
// in a UniqueFd.
#pragma once

#include <linux/gpio.h>

#include <cstdint>

namespace line_v2 {

// One request for `count` input lines at `offsets`, both edges detected, events
// stamped with CLOCK_REALTIME; the result is the request's descriptor.
int requestEventInputs(int chip, const int32_t* offsets, int count, const char* consumer);

// One line requested without a direction, so that it keeps the one it has and
// its level can be read before it is driven.
int requestLineAsIs(int chip, int offset, const char* consumer);
// The same, and whether the line is an output now, as the chip reports it once
// the line is requested.
int requestLineAsIs(int chip, int offset, const char* consumer, bool& isOutput);

// The first `count` lines of a request, as electrical levels 0/1.
int readLevels(int requestFd, int count, uint8_t* levels);

// Switches a one-line request to output at `level` without passing through
// another level.
int configureOutput(int requestFd, int level);

// Sets the level of a one-line output request.
int setLevel(int requestFd, int level);

// Reads the events that are queued, without waiting: the number read (0 when
// none are queued, at most `capacity`); -ENODEV once the chip is gone.
int readEvents(int requestFd, gpio_v2_line_event* events, int capacity);
// The same for a request that poll has just found readable: no second look.
int readQueuedEvents(int requestFd, gpio_v2_line_event* events, int capacity);

}  // namespace line_v2
