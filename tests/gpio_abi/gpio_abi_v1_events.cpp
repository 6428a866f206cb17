// The v1 line-event checks of gpio-abi-check (GPIO_GET_LINEEVENT_IOCTL, as
// Debian's gpiomon uses it): request rules and their errnos, the edges each
// request reports and their time stamps, reads and the value ioctl on the
// event descriptor, and its line info.
#include "abi_check.h"

#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

namespace abi {
namespace {

constexpr int kEventWaitMs = 5000;
constexpr uint32_t kBothEdges = GPIOEVENT_REQUEST_BOTH_EDGES;

int requestEvents(int chipNumber, unsigned offset, uint32_t handleFlags, uint32_t eventFlags, int& fd) {
    fd = -1;
    int chipFd;
    if (int err = openChip(chipNumber, chipFd); err != 0) return err;
    gpioevent_request request{};
    request.lineoffset = offset;
    request.handleflags = handleFlags;
    request.eventflags = eventFlags;
    std::snprintf(request.consumer_label, sizeof request.consumer_label, "gpio-abi-check");
    int err = result(ioctl(chipFd, GPIO_GET_LINEEVENT_IOCTL, &request));
    if (err == 0) fd = request.fd;
    close(chipFd);
    return err;
}

int tryEvents(int chipNumber, unsigned offset, uint32_t handleFlags, uint32_t eventFlags) {
    int fd;
    int err = requestEvents(chipNumber, offset, handleFlags, eventFlags, fd);
    if (err == 0) close(fd);
    return err;
}

// Every event buffered now, read one at a time without blocking, as
// libgpiod 1.6 reads them.
std::vector<gpioevent_data> drain(int fd) {
    std::vector<gpioevent_data> events;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    gpioevent_data event{};
    while (read(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) events.push_back(event);
    fcntl(fd, F_SETFL, flags);
    return events;
}

std::string kinds(const std::vector<gpioevent_data>& events) {
    std::string text;
    for (const gpioevent_data& e : events) {
        text += (text.empty() ? "" : " ") + std::string(e.id == GPIOEVENT_EVENT_RISING_EDGE    ? "rising"
                                                        : e.id == GPIOEVENT_EVENT_FALLING_EDGE ? "falling"
                                                                                               : "?");
    }
    return "[" + text + "]";
}

void checkRequestRules(Report& report, const Chip& chip) {
    struct Case {
        const char* what;
        unsigned offset;
        uint32_t handleFlags;
        uint32_t eventFlags;
        int expected;
    };
    const Case cases[] = {
        {"an offset beyond the chip", chip.lines, GPIOHANDLE_REQUEST_INPUT, kBothEdges, EINVAL},
        {"an output", 0, GPIOHANDLE_REQUEST_OUTPUT, kBothEdges, EINVAL},
        {"open drain", 0, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN, kBothEdges, EINVAL},
        {"an unknown handle flag", 0, GPIOHANDLE_REQUEST_INPUT | (1u << 8), kBothEdges, EINVAL},
        {"an unknown event flag", 0, GPIOHANDLE_REQUEST_INPUT, 1u << 2, EINVAL},
        {"two bias flags", 0, GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, kBothEdges, EINVAL},
        {"both edges, pulled up", 0, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_UP, kBothEdges, 0},
        {"no handle flags", 0, 0, GPIOEVENT_REQUEST_RISING_EDGE, 0},
        {"no event flags", 0, GPIOHANDLE_REQUEST_INPUT, 0, 0},
    };
    for (const Case& c : cases) {
        expectErrno(report, std::string("a v1 event request with ") + c.what + " gives " + errName(c.expected),
                    tryEvents(chip.number, c.offset, c.handleFlags, c.eventFlags), c.expected);
    }
}

void checkHolding(Report& report, const Chip& chip) {
    int chipFd;
    if (openChip(chip.number, chipFd) != 0) return;
    gpiohandle_request handle{};
    handle.lines = 1;
    handle.lineoffsets[0] = 0;
    handle.flags = GPIOHANDLE_REQUEST_INPUT;
    if (ioctl(chipFd, GPIO_GET_LINEHANDLE_IOCTL, &handle) == 0) {
        expectErrno(report, "a v1 event request of a line a handle holds gives EBUSY",
                    tryEvents(chip.number, 0, GPIOHANDLE_REQUEST_INPUT, kBothEdges), EBUSY);
        close(handle.fd);
    }
    close(chipFd);
    int fd;
    if (requestEvents(chip.number, 0, GPIOHANDLE_REQUEST_INPUT, kBothEdges, fd) != 0) return;
    const int fdFlags = fcntl(fd, F_GETFD);
    report.check("the event descriptor is close-on-exec", fdFlags >= 0 && (fdFlags & FD_CLOEXEC) != 0);
    expectErrno(report, "a line with events requested refuses a handle (EBUSY)", tryV1Input(chip.number, 0), EBUSY);
    expectErrno(report, "... and a second event request (EBUSY)",
                tryEvents(chip.number, 0, GPIOHANDLE_REQUEST_INPUT, kBothEdges), EBUSY);
    if (openChip(chip.number, chipFd) == 0) {
        gpioline_info v1{};
        v1.line_offset = 0;
        int err = result(ioctl(chipFd, GPIO_GET_LINEINFO_IOCTL, &v1));
        report.check(
            "the v1 line info shows the event line used, an input, with its consumer",
            err == 0 && (v1.flags & GPIOLINE_FLAG_KERNEL) != 0 && (v1.flags & GPIOLINE_FLAG_IS_OUT) == 0 &&
                std::strcmp(v1.consumer, "gpio-abi-check") == 0,
            "error " + errName(err) + ", flags " + std::to_string(v1.flags) + ", consumer '" + v1.consumer + "'");
        gpio_v2_line_info v2{};
        v2.offset = 0;
        err = result(ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &v2));
        const uint64_t edges = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
        report.check("the v2 line info of a v1 event line shows no edge flags", err == 0 && (v2.flags & edges) == 0,
                     "error " + errName(err) + ", flags " + std::to_string(v2.flags));
        close(chipFd);
    }
    close(fd);
    expectErrno(report, "closing the event descriptor frees the line", tryV1Input(chip.number, 0), 0);
}

// The edges each kind of request reports for the same changes of a line
// idle at 1, in order; the line ends at 1 again.
void checkEdgeKinds(Report& report, const Chip& chip, const Control& ctl) {
    struct Case {
        const char* what;
        uint32_t handleFlags;
        uint32_t eventFlags;
        std::vector<int> levels;
        std::string expected;
    };
    const Case cases[] = {
        {"both edges", GPIOHANDLE_REQUEST_INPUT, kBothEdges, {0, 1, 0, 1}, "[falling rising falling rising]"},
        {"rising edges", GPIOHANDLE_REQUEST_INPUT, GPIOEVENT_REQUEST_RISING_EDGE, {0, 1, 0, 1}, "[rising rising]"},
        {"falling edges", GPIOHANDLE_REQUEST_INPUT, GPIOEVENT_REQUEST_FALLING_EDGE, {0, 1, 0, 1}, "[falling falling]"},
        {"both edges of an active-low line",
         GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW,
         kBothEdges,
         {0, 1},
         "[rising falling]"},
        {"no edges", GPIOHANDLE_REQUEST_INPUT, 0, {0, 1}, "[]"},
    };
    const unsigned line = 2;
    for (const Case& c : cases) {
        int fd;
        int err = requestEvents(chip.number, line, c.handleFlags, c.eventFlags, fd);
        if (err != 0) {
            report.check(std::string("v1 events, ") + c.what, false, "request failed with " + errName(err));
            continue;
        }
        const uint64_t before = nowNs(CLOCK_MONOTONIC);
        for (int level : c.levels) ctl.set(line, level);
        if (c.expected != "[]") readable(fd, kEventWaitMs);
        const std::vector<gpioevent_data> events = drain(fd);
        const uint64_t after = nowNs(CLOCK_MONOTONIC);
        bool stamped = true;
        for (size_t i = 0; i < events.size(); ++i) {
            const uint64_t stamp = events[i].timestamp;
            stamped = stamped && stamp >= before && stamp <= after && (i == 0 || stamp >= events[i - 1].timestamp);
        }
        report.check(std::string("v1 events, ") + c.what + ": " + c.expected + ", in order on CLOCK_MONOTONIC",
                     kinds(events) == c.expected && stamped,
                     "got " + kinds(events) + (stamped ? "" : ", stamps out of order or off the monotonic clock"));
        close(fd);
    }
}

void checkEventDescriptor(Report& report, const Chip& chip, const Control& ctl) {
    const unsigned line = 3;
    int fd;
    if (requestEvents(chip.number, line, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW, kBothEdges, fd) !=
        0) {
        report.check("a v1 event descriptor", false, "the request failed");
        return;
    }
    gpiohandle_data data{};
    int err = result(ioctl(fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data));
    report.check("get values on an event descriptor reads the line's logical value", err == 0 && data.values[0] == 0,
                 "error " + errName(err) + ", value " + std::to_string(data.values[0]));
    expectErrno(report, "set values on an event descriptor gives EINVAL",
                result(ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data)), EINVAL);
    char small[8];
    expectErrno(report, "a read shorter than one v1 event gives EINVAL", result(static_cast<int>(read(fd, small, 8))),
                EINVAL);
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    gpioevent_data events[4];
    expectErrno(report, "a non-blocking read with no event gives EAGAIN",
                result(static_cast<int>(read(fd, events, sizeof events))), EAGAIN);
    fcntl(fd, F_SETFL, flags);
    ctl.set(line, 0);
    ctl.set(line, 1);
    pollfd wait{fd, POLLIN, 0};
    report.check("the event descriptor polls readable with events", poll(&wait, 1, kEventWaitMs) == 1);
    const ssize_t n = read(fd, events, sizeof events);
    report.check("one read returns every buffered v1 event that fits", n == 2 * static_cast<ssize_t>(sizeof events[0]),
                 "read " + std::to_string(n) + " bytes");
    close(fd);
}

// The v1 buffer holds 16 events and, unlike v2's, keeps the oldest: of 17
// changes from 1 (falling first), the first 16 stay, falling to rising.
void checkOverflow(Report& report, const Chip& chip, const Control& ctl) {
    const unsigned line = 5;
    int fd;
    if (requestEvents(chip.number, line, GPIOHANDLE_REQUEST_INPUT, kBothEdges, fd) != 0) {
        report.check("a full v1 event buffer", false, "the request failed");
        return;
    }
    for (int change = 1; change <= 17; ++change) ctl.set(line, change % 2 == 1 ? 0 : 1);
    readable(fd, kEventWaitMs);
    const std::vector<gpioevent_data> events = drain(fd);
    const bool oldestKept = events.size() == 16 && events.front().id == GPIOEVENT_EVENT_FALLING_EDGE &&
                            events.back().id == GPIOEVENT_EVENT_RISING_EDGE;
    report.check("a full v1 event buffer keeps the first 16 of 17 events and drops the newest", oldestKept,
                 "got " + std::to_string(events.size()) + " events " + kinds(events));
    ctl.set(line, 1);
    close(fd);
}

void checkRefusals(Report& report, const Chip& chip, const Control& ctl, int noIrqChip) {
    if (ctl.pull()) {
        expectErrno(report, "a v1 event request on a card that does not answer gives EIO",
                    tryEvents(chip.number, 4, GPIOHANDLE_REQUEST_INPUT, kBothEdges), EIO);
        ctl.restore();
        expectErrno(report, "... and leaves the line free", tryV1Input(chip.number, 4), 0);
    }
    if (noIrqChip < 0) {
        report.skip("a v1 event request on a chip without an interrupt", "GPIO_ABI_NOIRQ_CHIP is not set");
        return;
    }
    expectErrno(report, "a v1 event request on a chip without an interrupt gives ENODEV",
                tryEvents(noIrqChip, 0, GPIOHANDLE_REQUEST_INPUT, kBothEdges), ENODEV);
    expectErrno(report, "... also with no event flags", tryEvents(noIrqChip, 0, GPIOHANDLE_REQUEST_INPUT, 0), ENODEV);
    expectErrno(report, "... and leaves the line free", tryV1Input(noIrqChip, 0), 0);
}

}  // namespace

void checkLineEventsV1(Report& report, const Chip& chip, const Control& ctl, int noIrqChip) {
    checkRequestRules(report, chip);
    checkHolding(report, chip);
    if (!ctl.available()) {
        report.skip("v1 line events", "GPIO_ABI_CTL is not set");
        return;
    }
    checkEdgeKinds(report, chip, ctl);
    checkEventDescriptor(report, chip, ctl);
    checkOverflow(report, chip, ctl);
    checkRefusals(report, chip, ctl, noIrqChip);
}

}  // namespace abi
