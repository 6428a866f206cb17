// Thin wrappers over the v2 line ioctls; the callers decide what a failure means.
#include "LineRequestV2.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "UniqueFd.h"

namespace line_v2 {

namespace {

// Call this straight after the failing call, before anything else can change errno. An errno of 0
// becomes -EIO, so a failure can't be mistaken for success or for descriptor 0.
int failure() { return errno > 0 ? -errno : -EIO; }

UniqueFd openChip(int chip) {
    char path[64];
    std::snprintf(path, sizeof path, "/dev/gpiochip%d", chip);
    return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
}

int requestOn(const UniqueFd& chipFd, gpio_v2_line_request& request) {
    if (!chipFd.valid()) return failure();
    return ioctl(chipFd.get(), GPIO_V2_GET_LINE_IOCTL, &request) < 0 ? failure() : request.fd;
}

// The chip descriptor is needed only for the request: the request's own
// descriptor keeps the lines.
int requestLines(int chip, gpio_v2_line_request& request) { return requestOn(openChip(chip), request); }

// Does not check count: callers keep it within GPIO_V2_LINES_MAX, the size of the offsets array.
void prepareRequest(gpio_v2_line_request& request, const int32_t* offsets, int count, const char* consumer,
                    uint64_t flags) {
    // The kernel rejects requests with non-zero padding, and the zeroed last byte keeps a
    // truncated consumer name terminated.
    std::memset(&request, 0, sizeof request);
    request.num_lines = static_cast<uint32_t>(count);
    for (int i = 0; i < count; ++i) request.offsets[i] = static_cast<uint32_t>(offsets[i]);
    request.config.flags = flags;
    std::strncpy(request.consumer, consumer, sizeof request.consumer - 1);
}

// One bit per requested line: 3 lines give 0b111. Shifting a 64-bit value by 64 is undefined, so a
// full request gets its mask separately.
uint64_t maskOf(int count) { return count >= 64 ? ~0ULL : (1ULL << count) - 1; }

}  // namespace

int requestEventInputs(int chip, const int32_t* offsets, int count, const char* consumer) {
    if (count <= 0 || count > GPIO_V2_LINES_MAX) return -EINVAL;
    gpio_v2_line_request request;
    prepareRequest(request, offsets, count, consumer,
                   GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING |
                       GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME);
    return requestLines(chip, request);
}

int requestLineAsIs(int chip, int offset, const char* consumer) {
    gpio_v2_line_request request;
    int32_t offsets[1] = {offset};
    // Flags of 0 ask for neither input nor output, so the kernel leaves the direction alone.
    prepareRequest(request, offsets, 1, consumer, 0);
    return requestLines(chip, request);
}

int requestLineAsIs(int chip, int offset, const char* consumer, bool& isOutput) {
    gpio_v2_line_request request;
    int32_t offsets[1] = {offset};
    prepareRequest(request, offsets, 1, consumer, 0);
    const UniqueFd chipFd = openChip(chip);
    const int requested = requestOn(chipFd, request);
    if (requested < 0) return requested;
    UniqueFd line(requested);
    // Asked after the request: requesting a line reads its direction from the chip.
    gpio_v2_line_info info;
    std::memset(&info, 0, sizeof info);
    info.offset = static_cast<uint32_t>(offset);
    if (ioctl(chipFd.get(), GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0) return failure();
    isOutput = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    return line.release();
}

int readLevels(int requestFd, int count, uint8_t* levels) {
    gpio_v2_line_values values{0, maskOf(count)};
    if (ioctl(requestFd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) return failure();
    // Bit i is the i-th line of the request, not chip offset i: bits 0b101 with count 3 give
    // levels 1, 0, 1.
    for (int i = 0; i < count; ++i) levels[i] = static_cast<uint8_t>((values.bits >> i) & 1U);
    return 0;
}

int configureOutput(int requestFd, int level) {
    gpio_v2_line_config config;
    std::memset(&config, 0, sizeof config);
    config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    config.num_attrs = 1;
    // The level travels in the same ioctl as the direction; mask bit 0 applies it to the request's
    // only line.
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    config.attrs[0].attr.values = level ? 1 : 0;
    config.attrs[0].mask = 1;
    return ioctl(requestFd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) < 0 ? failure() : 0;
}

int setLevel(int requestFd, int level) {
    // The fields are bits, then mask; any non-zero level drives 1.
    gpio_v2_line_values values{static_cast<uint64_t>(level ? 1 : 0), 1};
    return ioctl(requestFd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0 ? failure() : 0;
}

int readEvents(int requestFd, gpio_v2_line_event* events, int capacity) {
    // A read blocks while the queue is empty, so it is made only when poll
    // says events are queued, or reports an error (a request whose chip is
    // gone), which the read then returns; one read takes as many as fit.
    pollfd ready{requestFd, POLLIN, 0};
    int polled = poll(&ready, 1, 0);
    if (polled < 0) return failure();
    if (polled == 0 || !(ready.revents & (POLLIN | POLLERR | POLLHUP))) return 0;
    return readQueuedEvents(requestFd, events, capacity);
}

int readQueuedEvents(int requestFd, gpio_v2_line_event* events, int capacity) {
    ssize_t got = read(requestFd, events, sizeof(gpio_v2_line_event) * static_cast<std::size_t>(capacity));
    // EAGAIN comes from a non-blocking descriptor with an empty queue, which counts as no events.
    if (got < 0) return errno == EAGAIN ? 0 : failure();
    // Converts bytes to events: two 48-byte records read as 96 bytes return 2.
    return static_cast<int>(static_cast<std::size_t>(got) / sizeof(gpio_v2_line_event));
}

}  // namespace line_v2
