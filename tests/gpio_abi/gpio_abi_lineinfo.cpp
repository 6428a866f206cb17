// The line-info checks of gpio-abi-check: what GPIO_GET_LINEINFO_IOCTL (v1)
// and GPIO_V2_GET_LINEINFO_IOCTL say of a free line, of lines held as input,
// output and with edge detection, of a request without a consumer label, and
// of a line once released; and the errnos of a bad offset and bad padding.
#include "abi_check.h"

#include <linux/gpio.h>
#include <sys/ioctl.h>

namespace abi {
namespace {

// Asks the kernel about a line while it is free, held and released again, and compares the answers
// with exact flags and texts. Each query returns its errno together with the struct, so a failed
// check can show what went wrong. The v1 and v2 halves share one chip descriptor and use different
// lines, 4 and 5. Within a half the order matters: the info is read while the handle is open, and
// the handle is closed before the line is requested again, which would otherwise fail with EBUSY.
struct V1Info {
    int err = 0;
    gpioline_info info{};
};

V1Info v1Info(int chipFd, unsigned offset) {
    // The struct starts as zeros, so its texts are empty strings and can be printed even when the
    // ioctl fails.
    V1Info got;
    got.info.line_offset = offset;
    got.err = result(ioctl(chipFd, GPIO_GET_LINEINFO_IOCTL, &got.info));
    return got;
}

struct V2Info {
    int err = 0;
    gpio_v2_line_info info{};
};

V2Info v2Info(int chipFd, unsigned offset, bool dirtyPadding = false) {
    V2Info got;
    got.info.offset = offset;
    // One non-zero word is enough, as the kernel wants reserved fields to be zero. The offset
    // stays valid, so the padding is the only reason left for a refusal.
    if (dirtyPadding) got.info.padding[1] = 1;
    got.err = result(ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &got.info));
    return got;
}

// A v1 handle of one line with `flags` and `consumer`; -1 when refused.
int holdV1(int chipFd, unsigned offset, unsigned flags, const char* consumer) {
    gpiohandle_request request{};
    request.lines = 1;
    request.lineoffsets[0] = offset;
    request.flags = flags;
    std::snprintf(request.consumer_label, sizeof request.consumer_label, "%s", consumer);
    // The ioctl itself returns 0 on success; the new handle arrives in request.fd and belongs to
    // the caller.
    return ioctl(chipFd, GPIO_GET_LINEHANDLE_IOCTL, &request) < 0 ? -1 : request.fd;
}

std::string flagsText(uint64_t flags) {
    char text[32];
    // The longest text is 8 characters of prefix, 16 hex digits and the final zero, 25 in all, so
    // 32 is enough. The cast matches %llx whatever type uint64_t is.
    std::snprintf(text, sizeof text, "flags 0x%llx", static_cast<unsigned long long>(flags));
    return text;
}

void expectV1(Report& report, const std::string& what, const V1Info& got, uint32_t flags, const char* consumer) {
    if (got.err != 0) return report.check(what, false, "line info failed with " + errName(got.err));
    // The flags are compared as a whole, so an extra flag fails the check just as a missing one
    // does. The line's name must be empty too.
    report.check(what, got.info.flags == flags && std::string(got.info.consumer) == consumer && got.info.name[0] == 0,
                 flagsText(got.info.flags) + ", consumer \"" + got.info.consumer + "\", name \"" + got.info.name +
                     "\"; expected " + flagsText(flags) + ", consumer \"" + consumer + "\"");
}

void checkV1(Report& report, int chipFd) {
    constexpr unsigned kLine = 4;
    // Requesting the line as input and closing it at once sets its direction, so an output state
    // left from earlier use cannot show up in the first check.
    int fd = holdV1(chipFd, kLine, GPIOHANDLE_REQUEST_INPUT, "gpio-abi-check");
    if (fd >= 0) close(fd);
    expectV1(report, "v1 line info of a free input line: no flags, no consumer", v1Info(chipFd, kLine), 0, "");

    // In v1 an input has no flag of its own; it shows only by the absence of GPIOLINE_FLAG_IS_OUT.
    // Active-low is added so that the held line has a setting to report.
    fd = holdV1(chipFd, kLine, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW, "gpio-abi-check");
    expectV1(report, "v1 line info of a held input: kernel, active-low, its consumer", v1Info(chipFd, kLine),
             GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_ACTIVE_LOW, "gpio-abi-check");
    if (fd >= 0) close(fd);

    // With an empty label the kernel has no consumer to name and reports "?", which sets a held
    // line apart from a free one, whose consumer is empty.
    fd = holdV1(chipFd, kLine, GPIOHANDLE_REQUEST_OUTPUT, "");
    expectV1(report, "v1 line info of an output held without a consumer label: kernel, output, \"?\"",
             v1Info(chipFd, kLine), GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT, "?");
    if (fd >= 0) close(fd);
    expectV1(report, "v1 line info of a released output: still an output, nothing else", v1Info(chipFd, kLine),
             GPIOLINE_FLAG_IS_OUT, "");
    // Releasing a line does not change its direction, so it takes another input request to undo
    // the output state before the next group.
    fd = holdV1(chipFd, kLine, GPIOHANDLE_REQUEST_INPUT, "gpio-abi-check");
    if (fd >= 0) close(fd);

    expectErrno(report, "v1 line info at the line count fails with EINVAL", v1Info(chipFd, 1000).err, EINVAL);
}

void checkV2(Report& report, int chipFd) {
    constexpr unsigned kLine = 5;
    V2Info free = v2Info(chipFd, kLine);
    // Unlike v1, v2 has a flag for input, so a free input line reports that flag and not 0.
    report.check("v2 line info of a free input line: input only",
                 free.err == 0 && free.info.flags == GPIO_V2_LINE_FLAG_INPUT && free.info.consumer[0] == 0 &&
                     free.info.offset == kLine && free.info.num_attrs == 0,
                 errName(free.err) + ", " + flagsText(free.info.flags) + ", consumer \"" + free.info.consumer + "\"");

    // Zeroing the request also clears its padding and attribute count, which the kernel checks.
    gpio_v2_line_request request{};
    request.num_lines = 1;
    request.offsets[0] = kLine;
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_EDGE_RISING |
                           GPIO_V2_LINE_FLAG_EDGE_FALLING;
    std::snprintf(request.consumer, sizeof request.consumer, "gpio-abi-check");
    int err = result(ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request));
    V2Info held = v2Info(chipFd, kLine);
    // The kernel should report what was asked for plus the mark that the line is in use, so the
    // expected value is built from the request itself.
    const uint64_t flags = GPIO_V2_LINE_FLAG_USED | request.config.flags;
    // (A debounce period is left out: an expander's nested interrupt refuses
    // the kernel's software debouncer.)
    report.check("v2 line info of a held input with edges: its flags and consumer",
                 err == 0 && held.err == 0 && held.info.flags == flags &&
                     std::string(held.info.consumer) == "gpio-abi-check" && held.info.num_attrs == 0,
                 "request " + errName(err) + ", info " + errName(held.err) + ", " + flagsText(held.info.flags) +
                     " (expected " + flagsText(flags) + "), consumer \"" + held.info.consumer + "\", " +
                     std::to_string(held.info.num_attrs) + " attributes");
    // request.fd is a descriptor only if the request succeeded; after a failure it is still 0, and
    // closing that would close standard input.
    if (err == 0) close(request.fd);
    // Active-low, both edges and the used mark belong to the request and must go with it; only the
    // direction stays.
    V2Info released = v2Info(chipFd, kLine);
    report.check("v2 line info of a released input: input only again",
                 released.err == 0 && released.info.flags == GPIO_V2_LINE_FLAG_INPUT && released.info.num_attrs == 0,
                 flagsText(released.info.flags) + ", " + std::to_string(released.info.num_attrs) + " attributes");

    expectErrno(report, "v2 line info at the line count fails with EINVAL", v2Info(chipFd, 1000).err, EINVAL);
    expectErrno(report, "v2 line info with non-zero padding fails with EINVAL", v2Info(chipFd, kLine, true).err,
                EINVAL);
}

}  // namespace

void checkLineInfo(Report& report, const Chip& chip) {
    int chipFd;
    // A chip that cannot be opened counts as one failed check, and both halves are left out since
    // each needs the descriptor.
    if (int err = openChip(chip.number, chipFd); err != 0) {
        report.check("the chip opens for the line-info checks", false, errName(err));
        return;
    }
    checkV1(report, chipFd);
    checkV2(report, chipFd);
    close(chipFd);
}

}  // namespace abi
