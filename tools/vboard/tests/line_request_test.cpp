// v2 line requests on the board, where only the board can be asked: the
// consumer a request leaves on its lines, waiting for events with epoll and
// ppoll beside a descriptor of the program's own, events raised from this
// process's control calls and another process's, request slots coming free
// when their holder dies, and a chip losing its interrupt. The kernel rules
// themselves are checked by gpio-abi-check.
#include "vboard/test_board.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using vboard::TestBoard;

constexpr uint64_t kEdges = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;

// A v2 request of `lines` of chip `number`, or -errno.
int requestV2(int number, std::vector<unsigned> lines, uint64_t flags = kEdges, const char* consumer = "dido") {
    int chip = ::open(("/dev/gpiochip" + std::to_string(number)).c_str(), O_RDONLY | O_CLOEXEC);
    if (chip < 0) return -errno;
    gpio_v2_line_request req{};
    req.num_lines = static_cast<unsigned>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) req.offsets[i] = lines[i];
    req.config.flags = flags;
    std::snprintf(req.consumer, sizeof req.consumer, "%s", consumer);
    int rc = ::ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
    int err = errno;
    ::close(chip);
    return rc < 0 ? -err : req.fd;
}

std::vector<gpio_v2_line_event> drain(int fd) {
    std::vector<gpio_v2_line_event> events;
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1) {
        gpio_v2_line_event event{};
        if (::read(fd, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) break;
        events.push_back(event);
    }
    return events;
}

class LineRequestTest : public ::testing::Test {
protected:
    void SetUp() override { board.addChip(4, "1-0020", 16); }
    TestBoard board;
};

TEST_F(LineRequestTest, ConsumerLabelHoldsTheLinesUntilClosed) {
    int fd = requestV2(4, {2, 5}, GPIO_V2_LINE_FLAG_INPUT, "dido");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(board.consumer(4, 2), "dido");
    EXPECT_EQ(board.consumer(4, 5), "dido");
    EXPECT_TRUE(board.isRequested(4, 5));
    ::close(fd);
    EXPECT_FALSE(board.isRequested(4, 2));
    EXPECT_EQ(board.consumer(4, 2), "");
}

TEST_F(LineRequestTest, EpollAndPpollWakeOnAnEdgeBesideAnEventfd) {
    int fd = requestV2(4, {3});
    ASSERT_GE(fd, 0);
    int stop = ::eventfd(0, EFD_CLOEXEC);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = fd;
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &watch), 0);
    epoll_event got{};
    EXPECT_EQ(::epoll_wait(ep, &got, 1, 0), 0);

    board.setInput(4, 3, 0);
    ASSERT_EQ(::epoll_wait(ep, &got, 1, 1000), 1);
    EXPECT_EQ(got.data.fd, fd);
    pollfd both[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
    timespec none{0, 0};
    ASSERT_EQ(::ppoll(both, 2, &none, nullptr), 1);
    EXPECT_EQ(both[1].revents, POLLIN);
    // Readiness lasts until the buffer is read empty, not one wake per event.
    board.setInput(4, 3, 1);
    EXPECT_EQ(drain(fd).size(), 2u);
    EXPECT_EQ(::epoll_wait(ep, &got, 1, 0), 0);
    ::close(ep);
    ::close(stop);
    ::close(fd);
}

TEST_F(LineRequestTest, SettingTheSameLevelRaisesNoEvent) {
    int fd = requestV2(4, {3});
    ASSERT_GE(fd, 0);
    board.setInput(4, 3, 1);  // already idle at 1
    EXPECT_TRUE(drain(fd).empty());
    ::close(fd);
}

TEST_F(LineRequestTest, ARequestHeldInAChildGetsTheParentsEdges) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = requestV2(4, {6});
        char ok = fd >= 0 ? 'y' : 'n';
        if (::write(ready[1], &ok, 1) != 1) _exit(2);
        pollfd wait{fd, POLLIN, 0};
        gpio_v2_line_event event{};
        bool got = ::poll(&wait, 1, 5000) == 1 && ::read(fd, &event, sizeof event) == sizeof event &&
                   event.id == GPIO_V2_LINE_EVENT_FALLING_EDGE && event.offset == 6;
        _exit(got ? 0 : 1);
    }
    char ok = 'n';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    board.setInput(4, 6, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// The board keeps a fixed number of request slots (64): a dead holder's must
// come free, or the 64 requests after it would run out.
TEST_F(LineRequestTest, RequestsOfAKilledProcessComeFree) {
    board.addChip(5, "1-0021", 64);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        bool ok = true;
        for (unsigned line = 0; line < 60; ++line) ok = requestV2(5, {line}) >= 0 && ok;
        char status = ok ? 'y' : 'n';
        if (::write(ready[1], &status, 1) != 1) _exit(2);
        for (;;) ::pause();
    }
    char status = 'n';
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 'y');
    EXPECT_EQ(requestV2(5, {0}), -EBUSY);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::vector<int> fds;
    for (unsigned line = 0; line < 64; ++line) {
        int fd = requestV2(5, {line});
        EXPECT_GE(fd, 0) << "line " << line;
        if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(LineRequestTest, AChipThatLosesItsInterruptRaisesNoMoreEvents) {
    int fd = requestV2(4, {1});
    ASSERT_GE(fd, 0);
    board.setNoIrq(4);
    board.setInput(4, 1, 0);
    EXPECT_TRUE(drain(fd).empty());
    EXPECT_EQ(requestV2(4, {2}), -ENXIO);
    board.setNoIrq(4, false);
    board.setInput(4, 1, 1);
    auto events = drain(fd);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, GPIO_V2_LINE_EVENT_RISING_EDGE);
    // An edge the chip never reported was never counted either.
    EXPECT_EQ(events[0].line_seqno, 1u);
    ::close(fd);
}

TEST_F(LineRequestTest, APulledCardRaisesNoEventsAndReadsFail) {
    int fd = requestV2(4, {1});
    ASSERT_GE(fd, 0);
    board.pull(4);
    board.setInput(4, 1, 0);
    EXPECT_TRUE(drain(fd).empty());
    gpio_v2_line_values values{};
    values.mask = 1;
    EXPECT_EQ(::ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values), -1);
    EXPECT_EQ(errno, EIO);
    board.putBack(4);
    ASSERT_EQ(::ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values), 0);
    EXPECT_EQ(values.bits, 0u);
    ::close(fd);
}

TEST_F(LineRequestTest, AnUnregisteredChipFailsRequestIoctlsWithEnodev) {
    int fd = requestV2(4, {1}, GPIO_V2_LINE_FLAG_OUTPUT);
    ASSERT_GE(fd, 0);
    board.removeChip(4);
    gpio_v2_line_values values{};
    values.mask = 1;
    EXPECT_EQ(::ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values), -1);
    EXPECT_EQ(errno, ENODEV);
    ::close(fd);
}

// A reader waiting for edges must learn that the chip is gone, and keeps
// learning it: the request stays readable and every read fails.
TEST_F(LineRequestTest, AnUnregisteredChipWakesItsWaitingReaders) {
    int fd = requestV2(4, {1});
    ASSERT_GE(fd, 0);
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 0), 0);
    board.removeChip(4);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(::poll(&wait, 1, 1000), 1);
        gpio_v2_line_event event{};
        EXPECT_EQ(::read(fd, &event, sizeof event), -1);
        EXPECT_EQ(errno, ENODEV);
    }
    board.restoreChip(4);
    EXPECT_EQ(::poll(&wait, 1, 0), 1);
    ::close(fd);
}

}  // namespace

// The kernel's answer to poll on a request whose chip is gone: POLLHUP |
// POLLERR alone, at once, whatever the caller asked for and whichever call
// it uses, while the program's own descriptors beside it answer as they do;
// a waiter already asleep wakes with it.
TEST_F(LineRequestTest, ARequestWhoseChipIsGonePollsAsHungUpWithAnError) {
    int fd = requestV2(4, {1});
    ASSERT_GE(fd, 0);
    int own = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(own, 0);
    std::thread remover([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        board.removeChip(4);
    });
    pollfd waiting[2] = {{own, POLLIN, 0}, {fd, POLLIN, 0}};
    EXPECT_EQ(::poll(waiting, 2, 10000), 1) << "woken by the removal";
    remover.join();
    EXPECT_EQ(waiting[0].revents, 0);
    EXPECT_EQ(waiting[1].revents, POLLHUP | POLLERR);

    const short asked[] = {POLLIN, POLLIN | POLLPRI, 0};
    for (short events : asked) {
        SCOPED_TRACE(events);
        pollfd wait{fd, events, 0};
        EXPECT_EQ(::poll(&wait, 1, 10000), 1);
        EXPECT_EQ(wait.revents, POLLHUP | POLLERR);
        pollfd wait2{fd, events, 0};
        timespec forever{10, 0};
        EXPECT_EQ(::ppoll(&wait2, 1, &forever, nullptr), 1);
        EXPECT_EQ(wait2.revents, POLLHUP | POLLERR);
    }
    uint64_t one = 1;
    ASSERT_EQ(::write(own, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    pollfd both[2] = {{own, POLLIN, 0}, {fd, POLLIN, 0}};
    EXPECT_EQ(::poll(both, 2, 0), 2);
    EXPECT_EQ(both[0].revents, POLLIN);
    EXPECT_EQ(both[1].revents, POLLHUP | POLLERR);
    gpio_v2_line_event event{};
    EXPECT_EQ(::read(fd, &event, sizeof event), -1);
    EXPECT_EQ(errno, ENODEV);
    ::close(own);
    ::close(fd);
}
