// A v2 line request whose chip goes away under it (an expander's I2C client
// deleted, its module unloaded): poll answers POLLHUP | POLLERR alone, at once
// and for good, and every read and ioctl fails with ENODEV, also once the chip
// is registered again. A waiter that took "readable" for "events queued"
// would spin on it.
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>

#include "abi_check.h"

namespace abi {
namespace {

constexpr short kHungUp = POLLHUP | POLLERR;

int requestEdges(int chipNumber, int& fd) {
    fd = -1;
    int chipFd;
    if (int err = openChip(chipNumber, chipFd); err != 0) return err;
    gpio_v2_line_request request{};
    request.num_lines = 1;
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    std::snprintf(request.consumer, sizeof request.consumer, "gpio-abi-check");
    int err = result(ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request));
    if (err == 0) fd = request.fd;
    close(chipFd);
    return err;
}

std::string labelOf(int chipNumber) {
    int chipFd;
    if (openChip(chipNumber, chipFd) != 0) return "";
    gpiochip_info info{};
    int err = result(ioctl(chipFd, GPIO_GET_CHIPINFO_IOCTL, &info));
    close(chipFd);
    return err == 0 ? info.label : "";
}

std::string revents(short bits) {
    std::string text;
    const std::pair<short, const char*> names[] = {
        {POLLIN, "POLLIN"},   {POLLPRI, "POLLPRI"},   {POLLOUT, "POLLOUT"},      {POLLERR, "POLLERR"},
        {POLLHUP, "POLLHUP"}, {POLLNVAL, "POLLNVAL"}, {POLLRDNORM, "POLLRDNORM"}};
    for (const auto& [bit, name] : names)
        if (bits & bit) text += (text.empty() ? "" : "|") + std::string(name);
    return text.empty() ? "none" : text;
}

// One poll that must come back at once (the timeout would fail the check by
// its length only) with exactly POLLHUP | POLLERR.
void expectHungUp(Report& report, const std::string& what, int fd, short events) {
    pollfd wait{fd, events, 0};
    int ready = poll(&wait, 1, 10000);
    report.check(what, ready == 1 && wait.revents == kHungUp,
                 "poll gave " + std::to_string(ready) + " with " + revents(wait.revents));
}

void expectEnodev(Report& report, const std::string& when, int fd) {
    gpio_v2_line_event event{};
    expectErrno(report, "reading events " + when + " fails with ENODEV",
                result(static_cast<int>(read(fd, &event, sizeof event))), ENODEV);
    gpio_v2_line_values values{};
    values.mask = 1;
    expectErrno(report, "getting values " + when + " fails with ENODEV",
                result(ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values)), ENODEV);
}

}  // namespace

void checkRemovedChip(Report& report, const Chip& chip, const Control& ctl) {
    const std::string label = labelOf(chip.number);
    int fd;
    if (label.empty() || requestEdges(chip.number, fd) != 0) {
        report.check("a line of the chip to unregister can be requested", false);
        return;
    }
    pollfd idle{fd, POLLIN, 0};
    report.check("an idle request polls as not ready", poll(&idle, 1, 0) == 0, revents(idle.revents));
    // Unregistered while this process waits in poll.
    pid_t remover = fork();
    if (remover == 0) {
        usleep(200 * 1000);
        _exit(ctl.remove() ? 0 : 1);
    }
    expectHungUp(report, "a request waiting in poll wakes with POLLHUP | POLLERR when its chip is unregistered", fd,
                 POLLIN);
    report.check("the control command unregisters the chip", remover > 0 && waitExit(remover) == 0);
    expectHungUp(report, "poll on a request whose chip is gone answers POLLHUP | POLLERR at once", fd, POLLIN);
    expectHungUp(report, "it does so when no event was asked for", fd, 0);
    expectEnodev(report, "from a request whose chip is gone", fd);
    report.check("the control command registers the chip again", ctl.registerAgain(label));
    expectHungUp(report, "a request of the chip's earlier registration still polls POLLHUP | POLLERR", fd, POLLIN);
    expectEnodev(report, "from a request of the earlier registration", fd);
    close(fd);
}

}  // namespace abi
