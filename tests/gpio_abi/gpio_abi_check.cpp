// gpio-abi-check: checks what a GPIO character device (ABI v1 and v2) does against
// the rules the driver relies on, on whatever /dev/gpiochipN it is given.
//
//   gpio-abi-check CHIP LINES
//   gpio-abi-check --removed CHIP
//
// The second form checks only a request whose chip is unregistered under it;
// it leaves CHIP registered again, under the number the kernel then gives it
// (a chip unregistered while a line is requested loses its number for good).
// CHIP must have LINES lines, all free and idle at level 1. The level and
// pulled-card checks drive the chip through the command named by
// GPIO_ABI_CTL, which takes "set CHIP LINE LEVEL", "pull CHIP" and
// "restore CHIP"; without it they are skipped. GPIO_ABI_NOIRQ_CHIP names a
// chip without an interrupt, for the checks that edge detection is refused
// there. Prints one line per check and
// ends with "N passed, M failed"; exits 0 only if none failed.
#include "abi_check.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace abi;

namespace {

constexpr const char* kExpectClosed = "--expect-closed";
constexpr const char* kRemoved = "--removed";

struct Request {
    std::vector<unsigned> offsets;
    unsigned flags = GPIOHANDLE_REQUEST_INPUT;
    std::vector<unsigned char> defaults;
    // Kept apart from the offsets so that a count the kernel must refuse, such as 0 or 65, can be
    // sent.
    std::optional<unsigned> lines;  // as many as offsets unless set
};

Request inputs(std::vector<unsigned> offsets) {
    Request request;
    request.offsets = std::move(offsets);
    return request;
}

Request outputs(std::vector<unsigned> offsets, std::vector<unsigned char> defaults) {
    Request request = inputs(std::move(offsets));
    request.flags = GPIOHANDLE_REQUEST_OUTPUT;
    request.defaults = std::move(defaults);
    return request;
}

Request withFlags(std::vector<unsigned> offsets, unsigned flags) {
    Request request = inputs(std::move(offsets));
    request.flags = flags;
    return request;
}

// A request whose `lines` says `count`, whatever the offsets hold.
Request ofCount(unsigned count) {
    // Offset 0 exists on the chip, so the count is the only thing wrong with the request.
    Request request = inputs({0});
    request.lines = count;
    return request;
}

// Returns 0 or the errno. The caller owns `handleFd` only on 0; after a refused ioctl it is -1.
int requestLines(int chipFd, const Request& wanted, int& handleFd) {
    gpiohandle_request request{};
    request.lines = wanted.lines.value_or(static_cast<unsigned>(wanted.offsets.size()));
    request.flags = wanted.flags;
    // The kernel's arrays have GPIOHANDLES_MAX places, so the copy stops there whatever the length
    // of the list. The count in `lines` is not cut.
    for (size_t i = 0; i < wanted.offsets.size() && i < GPIOHANDLES_MAX; ++i)
        request.lineoffsets[i] = wanted.offsets[i];
    for (size_t i = 0; i < wanted.defaults.size() && i < GPIOHANDLES_MAX; ++i)
        request.default_values[i] = wanted.defaults[i];
    std::snprintf(request.consumer_label, sizeof request.consumer_label, "gpio-abi-check");
    handleFd = -1;
    int err = result(ioctl(chipFd, GPIO_GET_LINEHANDLE_IOCTL, &request));
    if (err == 0) handleFd = request.fd;
    return err;
}

// Requests on a fresh chip descriptor, which is closed again at once: the
// handle must outlive it.
int requestOn(const Chip& chip, const Request& wanted, int& handleFd) {
    int chipFd;
    // Nothing was requested in this case, and `handleFd` is left as it was, so callers must look
    // at the result before using it.
    if (int err = openChip(chip.number, chipFd); err != 0) return err;
    int err = requestLines(chipFd, wanted, handleFd);
    close(chipFd);
    return err;
}

// The outcome of a request whose handle is not needed: closed at once.
int tryRequest(const Chip& chip, const Request& wanted) {
    int fd;
    int err = requestOn(chip, wanted, fd);
    if (err == 0) close(fd);
    return err;
}

int readValues(int fd, gpiohandle_data& data) {
    // Fills the buffer with 255, a value no level has, so that an entry the ioctl did not write
    // cannot pass for a 0 or a 1.
    std::memset(&data, 0xff, sizeof data);
    return result(ioctl(fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data));
}

int writeValues(int fd, const std::vector<unsigned char>& values) {
    gpiohandle_data data{};
    // There is no bound here: the caller must pass at most GPIOHANDLES_MAX values. Places beyond
    // the given ones stay 0.
    for (size_t i = 0; i < values.size(); ++i) data.values[i] = values[i];
    return result(ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data));
}

// Levels 1, 0, 1 become "1 0 1". expectLevels builds its expected text in the same form, so that
// comparing the texts compares the levels.
std::string valuesText(const gpiohandle_data& data, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i ? " " : "") + std::to_string(data.values[i]);
    return text;
}

// Reads `fd` and compares the first levels with `expected`.
void expectLevels(Report& report, const std::string& what, int fd, const std::vector<int>& expected) {
    gpiohandle_data data;
    int err = readValues(fd, data);
    std::string want;
    for (size_t i = 0; i < expected.size(); ++i) want += (i ? " " : "") + std::to_string(expected[i]);
    // A failed read is reported under the same name as the comparison, so one call gives one
    // result line either way.
    if (err != 0) {
        report.check(what, false, "read failed with " + errName(err));
        return;
    }
    report.check(what, valuesText(data, expected.size()) == want,
                 "expected " + want + ", got " + valuesText(data, expected.size()));
}

void checkChipDevice(Report& report, const Chip& chip) {
    int fd;
    int err = openChip(chip.number, fd);
    expectErrno(report, "the chip device opens", err, 0);
    if (err != 0) return;
    gpiochip_info info{};
    err = result(ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info));
    expectErrno(report, "chip info can be read", err, 0);
    // The kernel's name has no directory, as in "gpiochip4", so "/dev/" is put before it to
    // compare it with the path that was opened.
    report.check("chip info names the chip", devicePath(chip.number) == std::string("/dev/") + info.name,
                 std::string("got ") + info.name);
    report.check("chip info gives the line count", info.lines == chip.lines, "got " + std::to_string(info.lines));
    close(fd);

    int missing;
    // Chip 4 leads to /dev/gpiochip1004 here, a number assumed to be unused on the machine.
    expectErrno(report, "opening a chip that does not exist fails with ENOENT", openChip(chip.number + 1000, missing),
                ENOENT);
}

void checkRequestLimits(Report& report, const Chip& chip) {
    expectErrno(report, "a request of 0 lines fails with EINVAL", tryRequest(chip, ofCount(0)), EINVAL);
    expectErrno(report, "a request of 65 lines fails with EINVAL", tryRequest(chip, ofCount(GPIOHANDLES_MAX + 1)),
                EINVAL);
    // Valid offsets run from 0 to lines - 1, so the line count itself is the first one out of
    // range.
    expectErrno(report, "an offset at the line count fails with EINVAL", tryRequest(chip, inputs({chip.lines})),
                EINVAL);
    expectErrno(report, "input and output together fail with EINVAL",
                tryRequest(chip, withFlags({0}, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT)), EINVAL);
    expectErrno(report, "the same line twice in one request fails with EBUSY", tryRequest(chip, inputs({1, 1})), EBUSY);

    if (chip.lines < GPIOHANDLES_MAX) {
        report.skip("a request of 64 lines succeeds", "the chip has fewer than 64 lines");
        return;
    }
    Request all;
    for (unsigned i = 0; i < GPIOHANDLES_MAX; ++i) all.offsets.push_back(i);
    expectErrno(report, "a request of 64 lines succeeds", tryRequest(chip, all), 0);
}

// A child that holds `line` until it is killed.
pid_t startHolder(const Chip& chip, unsigned line) {
    // The child sends one byte through this pipe once its request has been decided. Without that,
    // the parent could test the line before the child holds it.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd;
        // The child opens the chip and makes the request after the fork, so the parent has no copy
        // of the handle, and killing the child closes the only one.
        char status = requestOn(chip, inputs({line}), fd) == 0 ? 'y' : 'n';
        if (write(ready[1], &status, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies before writing makes the read return
    // 0; with it open, the read would block forever.
    close(ready[1]);
    char status = 'n';
    // A failed fork, a child that died early and a refused request all end as -1. A child that
    // exists is killed and reaped first, so the caller only has to clean up after a positive pid.
    if (pid < 0 || read(ready[0], &status, 1) != 1 || status != 'y') {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    close(ready[0]);
    return pid;
}

void checkOwnership(Report& report, const Chip& chip) {
    int held;
    int err = requestOn(chip, inputs({2}), held);
    expectErrno(report, "a free line can be requested", err, 0);
    if (err != 0) return;
    expectErrno(report, "a line held by this process fails with EBUSY", tryRequest(chip, inputs({3, 2})), EBUSY);
    expectErrno(report, "a failed request leaves its other lines free", tryRequest(chip, inputs({3})), 0);
    close(held);
    expectErrno(report, "closing the handle frees its lines", tryRequest(chip, inputs({2})), 0);

    pid_t holder = startHolder(chip, 4);
    report.check("another process can hold a line", holder > 0);
    if (holder <= 0) return;
    expectErrno(report, "a line held by another process fails with EBUSY", tryRequest(chip, inputs({4})), EBUSY);
    kill(holder, SIGKILL);
    // Waiting comes before the next request because the kernel closes the child's descriptors
    // while it exits; asking at once could still find the line busy.
    waitpid(holder, nullptr, 0);
    expectErrno(report, "the lines of a killed process are free again", tryRequest(chip, inputs({4})), 0);
}

void checkCloseOnExec(Report& report, const Chip& chip) {
    int fd;
    if (requestOn(chip, inputs({5}), fd) != 0) {
        report.check("a handle for the exec checks can be requested", false);
        return;
    }
    int flags = fcntl(fd, F_GETFD);
    report.check("a line handle is close-on-exec", flags >= 0 && (flags & FD_CLOEXEC) != 0);
    // Starts this same program with the descriptor's number. No file action closes it on the way,
    // so only the close-on-exec flag can, and expectClosed answers through the exit status.
    report.check("a line handle is closed across exec",
                 spawnAndWait({"/proc/self/exe", kExpectClosed, std::to_string(fd)}) == 0);
    close(fd);
}

void checkWrongDescriptors(Report& report, const Chip& chip) {
    gpiohandle_data data;
    int chipFd;
    if (openChip(chip.number, chipFd) == 0) {
        // The two errnos differ by descriptor: the chip device handles ioctls but does not accept
        // this one, while /dev/null has none to offer.
        expectErrno(report, "a line-values ioctl on a chip descriptor fails with EINVAL", readValues(chipFd, data),
                    EINVAL);
        close(chipFd);
    }
    int plain = open("/dev/null", O_RDONLY | O_CLOEXEC);
    expectErrno(report, "a line-values ioctl on another descriptor fails with ENOTTY", readValues(plain, data), ENOTTY);
    close(plain);
}

void checkLevels(Report& report, const Chip& chip, const Control& ctl) {
    int fd;
    if (requestOn(chip, inputs({2, 0, 1}), fd) != 0) {
        report.check("lines for the level checks can be requested", false);
        return;
    }
    expectLevels(report, "idle lines read 1", fd, {1, 1, 1});
    if (!ctl.available()) {
        report.skip("levels follow the request order", "GPIO_ABI_CTL is not set");
    } else {
        report.check("the control command sets a level", ctl.set(0, 0));
        expectLevels(report, "levels follow the request order and reach an open handle", fd, {1, 0, 1});
        ctl.set(0, 1);
    }
    expectErrno(report, "writing an input handle fails with EPERM", writeValues(fd, {0, 0, 0}), EPERM);
    close(fd);

    if (requestOn(chip, outputs({3}, {0}), fd) != 0) {
        report.check("a line can be requested as output", false);
        return;
    }
    expectLevels(report, "an output starts at its default value", fd, {0});
    expectErrno(report, "an output can be written", writeValues(fd, {1}), 0);
    expectLevels(report, "an output reads back what was written", fd, {1});
    close(fd);
    // Back to an idle input for whoever uses the chip next.
    tryRequest(chip, inputs({3}));
}

void checkPulledCard(Report& report, const Chip& chip, const Control& ctl) {
    if (!ctl.available()) {
        report.skip("a card that stops answering fails reads", "GPIO_ABI_CTL is not set");
        return;
    }
    int input, output;
    // Both handles are taken before the card is pulled, because an input request is expected to
    // fail with EIO afterwards.
    if (requestOn(chip, inputs({0, 1}), input) != 0 || requestOn(chip, outputs({4}, {1}), output) != 0) {
        report.check("handles for the pulled-card checks can be requested", false);
        return;
    }
    report.check("the control command pulls the card", ctl.pull());
    gpiohandle_data data;
    expectErrno(report, "reading a pulled card fails with EIO", readValues(input, data), EIO);
    expectErrno(report, "requesting an input on a pulled card fails with EIO", tryRequest(chip, inputs({5})), EIO);
    // The ioctl gives 0 although the card does not answer, so success from writeValues is no proof
    // that the level reached the line.
    expectErrno(report, "writing an output of a pulled card succeeds", writeValues(output, {0}), 0);
    // The input handle opened before the pull is read again after this, which shows that it
    // survives the outage without a new request.
    report.check("the control command restores the card", ctl.restore());
    expectLevels(report, "a restored card reads again", input, {1, 1});
    close(input);
    close(output);
    tryRequest(chip, inputs({4}));
}

// The child half of the exec check: the inherited number must be closed.
int expectClosed(const char* fdText) {
    int fd = std::atoi(fdText);
    // F_GETFD changes nothing and fails with EBADF exactly when the number is not an open
    // descriptor.
    return fcntl(fd, F_GETFD) < 0 && errno == EBADF ? EXIT_SUCCESS : EXIT_FAILURE;
}

bool parseArgs(int argc, char** argv, Chip& chip) {
    if (argc != 3) return false;
    char* end = nullptr;
    long number = std::strtol(argv[1], &end, 10);
    // `end` must have reached the end of the text, so "4x" is refused instead of being read as 4.
    if (*end != '\0' || number < 0) return false;
    long lines = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || lines < 6) return false;
    chip = {static_cast<int>(number), static_cast<unsigned>(lines)};
    return true;
}

}  // namespace

int checkRemoved(const char* chipText) {
    char* end = nullptr;
    long number = std::strtol(chipText, &end, 10);
    if (*end != '\0' || number < 0) {
        std::fprintf(stderr, "gpio-abi-check: not a chip number: %s\n", chipText);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Report report;
    Chip chip{static_cast<int>(number), 0};
    Control ctl(chip);
    if (!ctl.available())
        report.skip("a request whose chip is unregistered", "GPIO_ABI_CTL is not set");
    else
        checkRemovedChip(report, chip, ctl);
    return report.finish();
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kExpectClosed) == 0) return expectClosed(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], kRemoved) == 0) return checkRemoved(argv[2]);
    Chip chip{};
    if (!parseArgs(argc, argv, chip)) {
        std::fprintf(stderr,
                     "usage: %s CHIP LINES  (a prepared chip with at least 6 free lines idle at 1)\n"
                     "       %s --removed CHIP  (a chip it may unregister)\n",
                     argv[0], argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Report report;
    Control ctl(chip);
    checkChipDevice(report, chip);
    checkLineInfo(report, chip);
    checkRequestLimits(report, chip);
    checkOwnership(report, chip);
    checkCloseOnExec(report, chip);
    checkWrongDescriptors(report, chip);
    checkLevels(report, chip, ctl);
    checkPulledCard(report, chip, ctl);
    const char* noIrq = std::getenv("GPIO_ABI_NOIRQ_CHIP");
    const int noIrqChip = noIrq != nullptr && *noIrq != '\0' ? std::atoi(noIrq) : -1;
    checkLineRequestsV2(report, chip, ctl, noIrqChip);
    checkLineEventsV1(report, chip, ctl, noIrqChip);
    return report.finish();
}
