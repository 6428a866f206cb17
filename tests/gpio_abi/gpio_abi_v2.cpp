// The v2 line-request checks of gpio-abi-check: request rules and their
// errnos, values by mask, reconfiguration, and edge events (both clocks,
// sequence numbers, the buffer that drops its oldest event when full).
#include "abi_check.h"

#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <time.h>

#include <functional>
#include <optional>

namespace abi {
namespace {

// Sends requests to a GPIO chip through ioctls, deliberately wrong ones among them, and holds the
// errno, line values or events that come back against exact expectations. A check describes a
// request as a V2Request, requestV2 turns that into the kernel's structure and hands back a
// descriptor, and the small wrappers act on that descriptor while the outcome goes to the Report.
// checkLineRequestsV2 at the end sets the order. The checks share the chip's lines, which they
// expect to be free and at level 1 from outside, so a check closes its descriptors and puts back
// the levels it changed.
constexpr int kEventWaitMs = 5000;

// The 64-bit one matters: bit(40) would be lost in an int. The index must stay below 64.
uint64_t bit(unsigned index) { return uint64_t{1} << index; }

// A request as a test wants it, including what a well-behaved caller would not send. lines can
// contradict offsets, such as 65 lines with a single offset, and dirtyPadding puts a non-zero word
// where the kernel demands zeros.
struct V2Request {
    std::vector<unsigned> offsets;
    gpio_v2_line_config config{};
    std::optional<unsigned> lines;  // as many as offsets unless set
    bool dirtyPadding = false;
};

// The flags given here are the default for all lines of the request; a flags attribute added later
// replaces them for the lines in its mask.
V2Request v2(std::vector<unsigned> offsets, uint64_t flags) {
    V2Request request;
    request.offsets = std::move(offsets);
    request.config.flags = flags;
    return request;
}

// Mask bits count positions in the request, not chip offsets: with offsets {2, 0, 1}, bit 1 means
// offset 0. When the array is full the attribute is dropped without a word, so a test that wants
// too many must raise num_attrs itself.
void addAttribute(gpio_v2_line_config& config, const gpio_v2_line_attribute& attr, uint64_t mask) {
    if (config.num_attrs >= GPIO_V2_LINE_NUM_ATTRS_MAX) return;
    config.attrs[config.num_attrs].attr = attr;
    config.attrs[config.num_attrs].mask = mask;
    ++config.num_attrs;
}

// The attribute's payload is a union, and id tells the kernel which member to read. The three
// builders here set both together so that they cannot disagree.
gpio_v2_line_attribute flagsAttr(uint64_t flags) {
    gpio_v2_line_attribute attr{};
    attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
    attr.flags = flags;
    return attr;
}

gpio_v2_line_attribute valuesAttr(uint64_t values) {
    gpio_v2_line_attribute attr{};
    attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    attr.values = values;
    return attr;
}

gpio_v2_line_attribute debounceAttr(uint32_t us) {
    gpio_v2_line_attribute attr{};
    attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
    attr.debounce_period_us = us;
    return attr;
}

// Works on its own copy and returns it, which lets a changed request be written as one expression
// inside the const case tables.
V2Request with(V2Request request, const std::function<void(V2Request&)>& change) {
    change(request);
    return request;
}

// Returns 0 or an errno. On 0 the caller owns fd and must close it, since the lines stay held
// until then; on failure fd is -1.
int requestV2(int chipNumber, const V2Request& wanted, int& fd) {
    fd = -1;
    int chipFd;
    if (int err = openChip(chipNumber, chipFd); err != 0) return err;
    gpio_v2_line_request request{};
    request.num_lines = wanted.lines.value_or(static_cast<unsigned>(wanted.offsets.size()));
    // Copies the offsets really given, whatever num_lines says, and stops at the size of the
    // kernel's array. For the 65-line case this writes one offset and leaves the rest zero.
    for (size_t i = 0; i < wanted.offsets.size() && i < GPIO_V2_LINES_MAX; ++i) request.offsets[i] = wanted.offsets[i];
    request.config = wanted.config;
    if (wanted.dirtyPadding) request.padding[2] = 1;
    std::snprintf(request.consumer, sizeof request.consumer, "gpio-abi-check");
    int err = result(ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request));
    if (err == 0) fd = request.fd;
    // The request has a descriptor of its own, so the chip can be closed at once whether or not
    // the lines were granted.
    close(chipFd);
    return err;
}

// Answers whether a request would be granted, and releases the lines at once. A granted request
// still configures the lines, which checkValues uses to turn outputs back into inputs.
int tryV2(int chipNumber, const V2Request& wanted) {
    int fd;
    int err = requestV2(chipNumber, wanted, fd);
    if (err == 0) close(fd);
    return err;
}

// The bits outside the mask go in as ones, so a call that left them alone would be noticed: mask
// 0b010 starts with bits 0 and 2 set, and they must come back 0. bits is assigned on failure too,
// so look at the returned errno first.
int getValues(int fd, uint64_t mask, uint64_t& bits) {
    gpio_v2_line_values values{};
    values.mask = mask;
    values.bits = ~mask;  // what the call must clear
    int err = result(ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values));
    bits = values.bits;
    return err;
}

int setValues(int fd, uint64_t mask, uint64_t bits) {
    gpio_v2_line_values values{};
    values.mask = mask;
    values.bits = bits;
    return result(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values));
}

// An outputValues of 0 is a value and adds the attribute; leaving the argument out adds none. The
// all-ones mask covers whatever lines the request has.
int setConfig(int fd, uint64_t flags, std::optional<uint64_t> outputValues = std::nullopt) {
    gpio_v2_line_config config{};
    config.flags = flags;
    if (outputValues) addAttribute(config, valuesAttr(*outputValues), ~uint64_t{0});
    return result(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config));
}

// Compares the whole 64-bit word, so a stray bit outside the mask fails the check as surely as a
// wrong level. A failed read is reported with its errno instead of a value.
void expectBits(Report& report, const std::string& what, int fd, uint64_t mask, uint64_t expected) {
    uint64_t bits = 0;
    int err = getValues(fd, mask, bits);
    if (err != 0) {
        report.check(what, false, "get values failed with " + errName(err));
        return;
    }
    report.check(what, bits == expected, "expected bits " + std::to_string(expected) + ", got " + std::to_string(bits));
}

// Every event buffered now, read without blocking.
std::vector<gpio_v2_line_event> drain(int fd) {
    std::vector<gpio_v2_line_event> events;
    // The old flags are put back at the end, because checkReads goes on to a blocking read on the
    // same descriptor. Without O_NONBLOCK the loop would hang in its last read, once the buffer is
    // empty.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    gpio_v2_line_event batch[32];
    for (;;) {
        ssize_t n = read(fd, batch, sizeof batch);
        if (n <= 0) break;
        // read reports bytes, so they are divided by the event size: 96 bytes of 48-byte events
        // are two events.
        events.insert(events.end(), batch, batch + n / static_cast<ssize_t>(sizeof batch[0]));
    }
    fcntl(fd, F_SETFL, flags);
    return events;
}

// Leaves out the timestamp, which differs from run to run, so that two descriptions can be
// compared as text.
std::string describe(const gpio_v2_line_event& e) {
    return std::string(e.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? "rising" : "falling") + " offset " +
           std::to_string(e.offset) + " seqno " + std::to_string(e.seqno) + " line_seqno " +
           std::to_string(e.line_seqno);
}

// Both counters start at 1 for a new request: seqno counts over all its lines, lineSeqno over the
// one line.
struct Expected {
    uint32_t id;
    uint32_t offset;
    uint32_t seqno;
    uint32_t lineSeqno;
};

// Turns both lists into text and compares that, so a missing, extra or reordered event fails, and
// the message shows both lists in full.
void expectEvents(Report& report, const std::string& what, const std::vector<gpio_v2_line_event>& events,
                  const std::vector<Expected>& expected) {
    std::string got, want;
    for (const auto& e : events) got += (got.empty() ? "" : "; ") + describe(e);
    for (const auto& x : expected) {
        gpio_v2_line_event e{};
        e.id = x.id;
        e.offset = x.offset;
        e.seqno = x.seqno;
        e.line_seqno = x.lineSeqno;
        want += (want.empty() ? "" : "; ") + describe(e);
    }
    report.check(what, got == want, "expected [" + want + "], got [" + got + "]");
}

constexpr uint64_t kIn = GPIO_V2_LINE_FLAG_INPUT;
constexpr uint64_t kOut = GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kBoth = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
// Event ids, as found in a read event. They are a different set of numbers from the edge flags in
// kBoth, which go into a request.
constexpr uint32_t kRise = GPIO_V2_LINE_EVENT_RISING_EDGE;
constexpr uint32_t kFall = GPIO_V2_LINE_EVENT_FALLING_EDGE;

void checkRequestRules(Report& report, const Chip& chip) {
    struct Case {
        const char* what;
        V2Request request;
        int expected;
    };
    // addAttribute refuses an eleventh entry, so the array is filled to its limit and the count is
    // then raised by hand.
    V2Request eleven = v2({0}, kIn);
    for (int i = 0; i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i) addAttribute(eleven.config, flagsAttr(kIn), bit(0));
    eleven.config.num_attrs = GPIO_V2_LINE_NUM_ATTRS_MAX + 1;
    // The errno tells the rules apart: EINVAL for a request that contradicts itself or the
    // structure, EOPNOTSUPP for a clock that is a valid flag but not on offer, EBUSY for a line
    // named twice, since the first mention already holds it when the second is tried.
    const Case cases[] = {
        {.what = "0 lines", .request = with(v2({0}, kIn), [](V2Request& r) { r.lines = 0; }), .expected = EINVAL},
        {.what = "65 lines",
         .request = with(v2({0}, kIn), [](V2Request& r) { r.lines = GPIO_V2_LINES_MAX + 1; }),
         .expected = EINVAL},
        {.what = "non-zero padding",
         .request = with(v2({0}, kIn), [](V2Request& r) { r.dirtyPadding = true; }),
         .expected = EINVAL},
        {.what = "an offset at the line count", .request = v2({chip.lines}, kIn), .expected = EINVAL},
        {.what = "input and output together", .request = v2({0}, kIn | kOut), .expected = EINVAL},
        {.what = "edge detection on an output", .request = v2({0}, kOut | kBoth), .expected = EINVAL},
        {.what = "edge detection without a direction", .request = v2({0}, kBoth), .expected = EINVAL},
        {.what = "open drain on an input", .request = v2({0}, kIn | GPIO_V2_LINE_FLAG_OPEN_DRAIN), .expected = EINVAL},
        {.what = "two bias flags",
         .request = v2({0}, kIn | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN),
         .expected = EINVAL},
        {.what = "bias without a direction", .request = v2({0}, GPIO_V2_LINE_FLAG_BIAS_PULL_UP), .expected = EINVAL},
        {.what = "an unknown flag", .request = v2({0}, kIn | bit(40)), .expected = EINVAL},
        {.what = "the hardware timestamp clock",
         .request = v2({0}, kIn | kBoth | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE),
         .expected = EOPNOTSUPP},
        {.what = "debounce on an output",
         .request = with(v2({0}, kOut), [](V2Request& r) { addAttribute(r.config, debounceAttr(10), bit(0)); }),
         .expected = EINVAL},
        {.what = "edges on an output line by attribute",
         .request =
             with(v2({0, 1}, kIn), [](V2Request& r) { addAttribute(r.config, flagsAttr(kOut | kBoth), bit(1)); }),
         .expected = EINVAL},
        {.what = "11 attributes", .request = eleven, .expected = EINVAL},
        {.what = "the same line twice", .request = v2({1, 1}, kIn), .expected = EBUSY},
    };
    for (const Case& c : cases) {
        expectErrno(report, std::string("a v2 request with ") + c.what + " fails with " + errName(c.expected),
                    tryV2(chip.number, c.request), c.expected);
    }
    // A debounce period of 0 means no debouncing, and together with edge detection on an input it
    // must be accepted.
    V2Request edges =
        with(v2({0, 1}, kIn | kBoth), [](V2Request& r) { addAttribute(r.config, debounceAttr(0), bit(1)); });
    expectErrno(report, "a v2 request of inputs with edge detection succeeds", tryV2(chip.number, edges), 0);

    // Stays open up to the close below; the EBUSY checks in between depend on it.
    int held;
    if (requestV2(chip.number, v2({2}, kIn), held) != 0) {
        report.check("a line for the ownership checks can be requested (v2)", false);
        return;
    }
    expectErrno(report, "a line held by a v2 request refuses a v1 handle with EBUSY", tryV1Input(chip.number, 2),
                EBUSY);
    expectErrno(report, "a line held by a v2 request refuses another v2 request with EBUSY",
                tryV2(chip.number, v2({3, 2}, kIn)), EBUSY);
    expectErrno(report, "a failed v2 request leaves its other lines free", tryV2(chip.number, v2({3}, kIn)), 0);
    int flags = fcntl(held, F_GETFD);
    // A failed fcntl returns -1, which has the FD_CLOEXEC bit set, so the sign is tested first.
    report.check("a v2 request is close-on-exec", flags >= 0 && (flags & FD_CLOEXEC) != 0);
    gpiohandle_data data{};
    expectErrno(report, "a v1 ioctl on a v2 request fails with EINVAL",
                result(ioctl(held, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data)), EINVAL);
    uint64_t ignored;
    int chipFd;
    if (openChip(chip.number, chipFd) == 0) {
        expectErrno(report, "a v2 values ioctl on a chip descriptor fails with EINVAL", getValues(chipFd, 1, ignored),
                    EINVAL);
        close(chipFd);
    }
    close(held);
    expectErrno(report, "closing a v2 request frees its lines", tryV1Input(chip.number, 2), 0);
}

void checkValues(Report& report, const Chip& chip, const Control& ctl) {
    int fd;
    // Bit 0 is offset 2, bit 1 is offset 0 and bit 2 is offset 1. The out-of-order offsets show
    // whether values follow the request or the chip, and the attribute inverts offset 0 alone.
    V2Request inputs = with(v2({2, 0, 1}, kIn), [](V2Request& r) {
        addAttribute(r.config, flagsAttr(kIn | GPIO_V2_LINE_FLAG_ACTIVE_LOW), bit(1));
    });
    if (requestV2(chip.number, inputs, fd) != 0) {
        report.check("inputs for the v2 value checks can be requested", false);
        return;
    }
    // All three lines are at level 1; offset 0 is active-low and reads 0 in bit 1, which gives
    // 0b101.
    expectBits(report, "v2 values follow the request order, active-low by attribute", fd, 0b111, 0b101);
    expectBits(report, "v2 values outside the mask read 0", fd, 0b010, 0b000);
    uint64_t ignored;
    expectErrno(report, "v2 get values with an empty mask fails with EINVAL", getValues(fd, 0, ignored), EINVAL);
    expectErrno(report, "v2 get values with a mask beyond the request fails with EINVAL",
                getValues(fd, bit(5), ignored), EINVAL);
    if (ctl.available()) {
        // Level 0 on the active-low offset 0 reads as 1, so all three bits are set. The level goes
        // back to 1 for the checks that follow.
        ctl.set(0, 0);
        expectBits(report, "a v2 request sees a level set from outside", fd, 0b111, 0b111);
        ctl.set(0, 1);
    }
    expectErrno(report, "v2 set values on inputs fails with EPERM", setValues(fd, 0b001, 0b001), EPERM);
    close(fd);

    // Of the two lines in mask 0b11, offset 3 starts at 1 and offset 4 at 0.
    V2Request outputs = with(v2({3, 4}, kOut), [](V2Request& r) { addAttribute(r.config, valuesAttr(0b01), 0b11); });
    if (requestV2(chip.number, outputs, fd) != 0) {
        report.check("outputs for the v2 value checks can be requested", false);
        return;
    }
    expectBits(report, "v2 outputs start at their output-values attribute", fd, 0b11, 0b01);
    // The bits ask for 1 on both lines but the mask lets through bit 1 alone. 0b01 becomes 0b11.
    expectErrno(report, "v2 set values by mask succeeds", setValues(fd, 0b10, 0b11), 0);
    expectBits(report, "v2 set values changes only the masked lines", fd, 0b11, 0b11);
    expectErrno(report, "v2 set values with an empty mask fails with EINVAL", setValues(fd, 0, 0), EINVAL);
    close(fd);

    // The attribute replaces the output flag for bit 1, so offset 3 is an output and offset 4 an
    // input. A mask that touches the input is refused; one with just the output goes through.
    V2Request mixed = with(v2({3, 4}, kOut), [](V2Request& r) { addAttribute(r.config, flagsAttr(kIn), bit(1)); });
    if (requestV2(chip.number, mixed, fd) == 0) {
        expectErrno(report, "v2 set values on a mask with an input fails with EPERM", setValues(fd, 0b11, 0b11), EPERM);
        expectErrno(report, "v2 set values on the output of a mixed request succeeds", setValues(fd, 0b01, 0b00), 0);
        expectBits(report, "the output of a mixed request reads back", fd, 0b01, 0b00);
        close(fd);
    }
    tryV2(chip.number, v2({3, 4}, kIn));  // idle inputs again for later checks
}

// Reconfigures one held request step by step, so each expectation rests on the state the steps
// before it left.
void checkSetConfig(Report& report, const Chip& chip, const Control& ctl) {
    int fd;
    if (requestV2(chip.number, v2({5}, kIn), fd) != 0) {
        report.check("a line for the v2 set-config checks can be requested", false);
        return;
    }
    expectErrno(report, "v2 set config to an output at 0 succeeds", setConfig(fd, kOut, 0), 0);
    expectBits(report, "a line set to output reads its new latch", fd, 1, 0);
    // Without a direction flag the kernel leaves the line's settings alone. Had active-low been
    // applied, the latch at 0 would read 1 in the next check.
    expectErrno(report, "v2 set config without a direction succeeds", setConfig(fd, GPIO_V2_LINE_FLAG_ACTIVE_LOW), 0);
    expectBits(report, "a line configured with no direction is left as it was", fd, 1, 0);
    expectErrno(report, "v2 set config with input and output fails with EINVAL", setConfig(fd, kIn | kOut), EINVAL);
    expectErrno(report, "v2 set config with edges on an output fails with EINVAL", setConfig(fd, kOut | kBoth), EINVAL);
    expectErrno(report, "v2 set config back to an input with edge detection succeeds", setConfig(fd, kIn | kBoth), 0);
    expectBits(report, "a line set back to input reads the outside level", fd, 1, 1);
    if (ctl.available()) {
        ctl.set(5, 0);
        // The counters begin at 1 here because edges were not watched before the last set config.
        // drain does not wait, so the event has to be in the buffer by the time ctl.set returns.
        expectEvents(report, "edge detection turned on by set config raises events", drain(fd), {{kFall, 5, 1, 1}});
        ctl.set(5, 1);
    }
    close(fd);
}

// Changes `line` through the control command and checks the event's clock.
void checkClock(Report& report, const Chip& chip, const Control& ctl, bool realtime) {
    const clockid_t clock = realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    const std::string name = realtime ? "real-time" : "monotonic";
    const unsigned line = realtime ? 2 : 1;
    int fd;
    // Monotonic time is the default for event stamps and needs no flag.
    uint64_t flags = kIn | kBoth | (realtime ? GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME : 0);
    if (requestV2(chip.number, v2({line}, flags), fd) != 0) {
        report.check("a line with " + name + " edge events can be requested", false);
        return;
    }
    report.check("an idle request is not readable", !readable(fd, 0));
    // The two readings enclose the change, and the event's stamp must lie between them. They must
    // come from the clock the request was asked to use.
    const uint64_t before = nowNs(clock);
    ctl.set(line, 0);
    const uint64_t after = nowNs(clock);
    report.check("a falling edge makes the request readable (" + name + ")", readable(fd, kEventWaitMs));
    gpio_v2_line_event event{};
    ssize_t n = read(fd, &event, sizeof event);
    report.check("read returns one whole event", n == static_cast<ssize_t>(sizeof event),
                 "read returned " + std::to_string(n));
    expectEvents(report, "the falling edge's event (" + name + ")", {event}, {{kFall, line, 1, 1}});
    report.check(
        "the event is stamped on the " + name + " clock when the level changed",
        event.timestamp_ns >= before && event.timestamp_ns <= after,
        std::to_string(event.timestamp_ns) + " not in [" + std::to_string(before) + ", " + std::to_string(after) + "]");
    report.check("a drained request is not readable", !readable(fd, 0));
    ctl.set(line, 1);
    // Reading the first event did not reset the counters, so the rise is number 2 in both.
    expectEvents(report, "the rising edge's event (" + name + ")", drain(fd), {{kRise, line, 2, 2}});
    close(fd);
}

void checkReads(Report& report, const Chip& chip, const Control& ctl) {
    int fd;
    if (requestV2(chip.number, v2({1}, kIn | kBoth), fd) != 0) {
        report.check("a line for the read checks can be requested", false);
        return;
    }
    gpio_v2_line_event event{};
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    expectErrno(report, "a non-blocking read of an empty request fails with EAGAIN",
                result(static_cast<int>(read(fd, &event, sizeof event))), EAGAIN);
    // Back to blocking mode, which the read after the fork needs.
    fcntl(fd, F_SETFL, flags);
    // Puts an event in the buffer, so the refusal below is about the size of the read and not
    // about an empty request.
    ctl.set(1, 0);
    expectErrno(report, "a read shorter than an event fails with EINVAL",
                result(static_cast<int>(read(fd, &event, sizeof event - 1))), EINVAL);
    // Throws away the falling edge; otherwise the blocking read would return it at once instead of
    // waiting for the child's rise.
    drain(fd);

    // A blocking read waits for an edge made by another process.
    pid_t child = fork();
    if (child == 0) {
        // Gives the parent time to be waiting in read before the edge comes. The child leaves
        // through _exit so that it does not run the parent's exit handlers or flush its copied
        // output buffers.
        usleep(200 * 1000);
        _exit(ctl.set(1, 1) ? 0 : 1);
    }
    ssize_t n = read(fd, &event, sizeof event);
    report.check("a blocking read returns the edge another process makes",
                 n == static_cast<ssize_t>(sizeof event) && event.id == kRise, "read returned " + std::to_string(n));
    waitExit(child);
    close(fd);
}

void checkEdgeKinds(Report& report, const Chip& chip, const Control& ctl) {
    int fd;
    // The fall is not merely hidden but not counted: the rise that follows has number 1.
    if (requestV2(chip.number, v2({0}, kIn | GPIO_V2_LINE_FLAG_EDGE_RISING), fd) == 0) {
        ctl.set(0, 0);
        ctl.set(0, 1);
        expectEvents(report, "a rising-edge request sees only the rise", drain(fd), {{kRise, 0, 1, 1}});
        close(fd);
    }
    // Going to level 0 makes an active-low line active, so it counts as a rise, and going back to
    // 1 as a fall.
    if (requestV2(chip.number, v2({0}, kIn | kBoth | GPIO_V2_LINE_FLAG_ACTIVE_LOW), fd) == 0) {
        ctl.set(0, 0);
        ctl.set(0, 1);
        expectEvents(report, "an active-low line's edges are logical", drain(fd), {{kRise, 0, 1, 1}, {kFall, 0, 2, 2}});
        close(fd);
    }
    if (requestV2(chip.number, v2({3, 4}, kIn | kBoth), fd) == 0) {
        // Offset 4 falls (1, 1), offset 3 falls (2, 1), offset 4 rises (3, 2): the first number
        // runs over the request, the second over the line.
        ctl.set(4, 0);
        ctl.set(3, 0);
        ctl.set(4, 1);
        expectEvents(report, "a request numbers its events, each line its own", drain(fd),
                     {{kFall, 4, 1, 1}, {kFall, 3, 2, 1}, {kRise, 4, 3, 2}});
        ctl.set(3, 1);
        close(fd);
    }
}

// Toggles `line` `changes` times: the buffer keeps the newest events.
void checkOverflow(Report& report, const Chip& chip, const Control& ctl, std::vector<unsigned> offsets,
                   unsigned changes, unsigned kept) {
    int fd;
    if (requestV2(chip.number, v2(offsets, kIn | kBoth), fd) != 0) {
        report.check("lines for the overflow check can be requested", false);
        return;
    }
    const unsigned line = offsets[0];
    // The line starts at 1, so writing 0 first and then alternating makes every write an edge.
    for (unsigned i = 0; i < changes; ++i) ctl.set(line, i % 2 == 0 ? 0 : 1);
    std::vector<gpio_v2_line_event> events = drain(fd);
    bool newest = events.size() == kept;
    for (size_t i = 0; newest && i < events.size(); ++i) {
        // The oldest events must be the ones missing. For 20 changes and 16 kept, the numbers run
        // from 5 to 20; for 70 and 64, from 7 to 70. One line makes all the edges, so both
        // counters agree.
        newest = events[i].seqno == changes - kept + 1 + i && events[i].line_seqno == events[i].seqno;
    }
    const std::string what = std::to_string(offsets.size()) + "-line request buffers the newest " +
                             std::to_string(kept) + " of " + std::to_string(changes) + " events";
    report.check("a " + what, newest,
                 "got " + std::to_string(events.size()) + " events" +
                     (events.empty() ? "" : ", first seqno " + std::to_string(events[0].seqno)));
    // An odd number of changes ends on 0, so the idle level is put back.
    if (changes % 2 == 1) ctl.set(line, 1);
    close(fd);
}

// Edge detection and a real debounce period both need an interrupt and give ENXIO without one. A
// period of 0 and plain inputs need none and succeed.
void checkNoIrq(Report& report, int noIrqChip) {
    struct Case {
        const char* what;
        V2Request request;
        int expected;
    };
    const Case cases[] = {
        {.what = "edge detection", .request = v2({0}, kIn | kBoth), .expected = ENXIO},
        {.what = "a debounce period",
         .request = with(v2({0}, kIn), [](V2Request& r) { addAttribute(r.config, debounceAttr(10), bit(0)); }),
         .expected = ENXIO},
        {.what = "a debounce period of 0",
         .request = with(v2({0}, kIn), [](V2Request& r) { addAttribute(r.config, debounceAttr(0), bit(0)); }),
         .expected = 0},
        {.what = "plain inputs", .request = v2({0, 1}, kIn), .expected = 0},
    };
    for (const Case& c : cases) {
        expectErrno(report,
                    std::string("on a chip without an interrupt, a v2 request with ") + c.what + " gives " +
                        errName(c.expected),
                    tryV2(noIrqChip, c.request), c.expected);
    }
    int fd;
    // Takes the line as a plain input first, so the refusal has to come from the reconfiguration
    // and not from the request.
    if (requestV2(noIrqChip, v2({0}, kIn), fd) == 0) {
        expectErrno(report, "on a chip without an interrupt, set config with edge detection fails with ENXIO",
                    setConfig(fd, kIn | kBoth), ENXIO);
        close(fd);
    }
    expectErrno(report, "a failed edge request leaves the line free", tryV1Input(noIrqChip, 0), 0);
}

}  // namespace

// The first three checks run without a control command and skip the steps that need one. Edge
// events cannot be made without it, so that whole group is reported as skipped. A negative
// noIrqChip means there is no such chip to test.
void checkLineRequestsV2(Report& report, const Chip& chip, const Control& ctl, int noIrqChip) {
    checkRequestRules(report, chip);
    checkValues(report, chip, ctl);
    checkSetConfig(report, chip, ctl);
    if (!ctl.available()) {
        report.skip("v2 edge events", "GPIO_ABI_CTL is not set");
    } else {
        checkClock(report, chip, ctl, false);
        checkClock(report, chip, ctl, true);
        checkReads(report, chip, ctl);
        checkEdgeKinds(report, chip, ctl);
        checkOverflow(report, chip, ctl, {5}, 20, 16);
        // 16 per line, rounded up to a power of two: 48 become 64.
        checkOverflow(report, chip, ctl, {0, 1, 2}, 70, 64);
    }
    if (noIrqChip < 0) {
        report.skip("a chip without an interrupt refuses edge detection", "GPIO_ABI_NOIRQ_CHIP is not set");
    } else {
        checkNoIrq(report, noIrqChip);
    }
}

}  // namespace abi
