// A test process sees the board through the linked interposer: what only the
// board can do (deny, unregister, re-register) and how the interposer lives
// with the rest of the process. The kernel rules themselves are checked by
// gpio-abi-check, which runs on the board as its own test.
#include "vboard/test_board.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef PROBE_PLUGIN
#error "PROBE_PLUGIN must name the plug-in built for the dlopen test"
#endif

namespace {

using vboard::TestBoard;

// On failure this returns -1 and leaves the reason in errno, so callers look at errno before they
// make another system call.
int openChip(int number) { return ::open(("/dev/gpiochip" + std::to_string(number)).c_str(), O_RDONLY | O_CLOEXEC); }

// A handle on `lines` of chip `number`, or -errno.
int request(int number, std::vector<unsigned> lines, unsigned flags = GPIOHANDLE_REQUEST_INPUT,
            const char* consumer = "test") {
    int chip = openChip(number);
    if (chip < 0) return -errno;
    gpiohandle_request req{};
    req.lines = static_cast<unsigned>(lines.size());
    req.flags = flags;
    // The kernel's struct has room for 64 offsets, so a caller may name at most 64 lines.
    for (size_t i = 0; i < lines.size(); ++i) req.lineoffsets[i] = lines[i];
    std::snprintf(req.consumer_label, sizeof req.consumer_label, "%s", consumer);
    int rc = ::ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req);
    // The close below may overwrite errno, so the ioctl's error is saved first. The handle in
    // req.fd is a descriptor of its own and outlives the chip descriptor.
    int err = errno;
    ::close(chip);
    return rc < 0 ? -err : req.fd;
}

// The first level of a handle, or -errno.
int firstLevel(int handle) {
    gpiohandle_data data{};
    return ::ioctl(handle, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0 ? -errno : data.values[0];
}

std::string labelOf(int number) {
    int chip = openChip(number);
    gpiochip_info info{};
    // The errno goes into the returned text, so a failed label comparison also shows why the label
    // could not be read. If the open failed, the ioctl is skipped and errno is still that of open.
    if (chip < 0 || ::ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) return "error " + std::to_string(errno);
    ::close(chip);
    return info.label;
}

// Chips 0 to 5 leave no gap in the low numbers, so a chip that comes back while its old number is
// still taken must get 6. Only chip 4 is labelled "1-0020", which lets labelOf tell where that
// chip went.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        for (int chip = 0; chip <= 5; ++chip) board.addChip(chip, chip == 4 ? "1-0020" : "other", 16);
    }
    TestBoard board;
};

TEST_F(InProcess, DeniedChipFailsToOpenWithEacces) {
    board.deny(4);
    EXPECT_EQ(openChip(4), -1);
    EXPECT_EQ(errno, EACCES);
    board.deny(4, false);
    int fd = openChip(4);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST_F(InProcess, FixtureSeesRequestsAndOutputs) {
    int handle = request(4, {3}, GPIOHANDLE_REQUEST_OUTPUT, "dido");
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(board.isRequested(4, 3));
    EXPECT_EQ(board.consumer(4, 3), "dido");
    EXPECT_TRUE(board.isOutput(4, 3));
    // request() zeroes the whole struct, default values included, so the output starts at 0. An
    // untouched input idles at 1.
    EXPECT_EQ(board.level(4, 3), 0);
    gpiohandle_data data{};
    data.values[0] = 1;
    ASSERT_EQ(::ioctl(handle, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data), 0);
    EXPECT_EQ(board.level(4, 3), 1);
    ::close(handle);
    EXPECT_FALSE(board.isRequested(4, 3));
    EXPECT_EQ(board.consumer(4, 3), "");
}

TEST_F(InProcess, NumberOfAChipUnregisteredWithLinesHeldIsTakenForGood) {
    int handle = request(4, {0, 1});
    ASSERT_GE(handle, 0);
    board.removeChip(4);
    EXPECT_EQ(firstLevel(handle), -ENODEV);
    EXPECT_EQ(openChip(4), -1);
    EXPECT_EQ(errno, ENOENT);

    // restoreChip takes the number the chip had and returns the one it gets. Here 0 to 3 and 5 are
    // in use and 4 is still taken by the open handle, which leaves 6.
    EXPECT_EQ(board.restoreChip(4), 6);
    EXPECT_EQ(labelOf(6), "1-0020");
    // The handle belongs to the registration that ended, so the same chip coming back under a new
    // number does not revive it.
    EXPECT_EQ(firstLevel(handle), -ENODEV);
    ::close(handle);
    // Closing the old handle does not give number 4 back.
    board.removeChip(6);
    EXPECT_EQ(board.restoreChip(6), 6);
    EXPECT_THROW(board.addChip(4, "1-0021", 16), std::runtime_error);
}

TEST_F(InProcess, RegisteredChipTakesTheLowestFreeNumberAndKeepsItsLevels) {
    board.setInput(4, 0, 0);
    board.removeChip(4);
    board.removeChip(5);
    // Numbers 4 and 5 are both free, so the order of the restores decides: the former 5 comes
    // first and takes 4, and the former 4 gets 5.
    EXPECT_EQ(board.restoreChip(5), 4);
    EXPECT_EQ(board.restoreChip(4), 5);
    EXPECT_EQ(labelOf(4), "other");
    EXPECT_EQ(labelOf(5), "1-0020");
    int handle = request(5, {0});
    // The 0 was set while the chip was number 4. An idle line would read 1, so reading 0 under
    // number 5 shows that the level moved with the chip.
    EXPECT_EQ(firstLevel(handle), 0);
    ::close(handle);
}

TEST_F(InProcess, OpenChipDescriptorKeepsTheNumberUntilItAndItsCopiesAreClosed) {
    int chip = openChip(4);
    ASSERT_GE(chip, 0);
    // As a shell's "exec 3</dev/gpiochip4" does, the descriptor moves to
    // another number behind the board's back.
    const int copy = ::fcntl(chip, F_DUPFD_CLOEXEC, 40);
    // F_DUPFD_CLOEXEC picks the lowest free descriptor that is not below 40.
    ASSERT_GE(copy, 40);
    ::close(chip);
    board.removeChip(4);
    // The copy still refers to the same open chip, so closing the original has not freed number 4.
    EXPECT_EQ(board.restoreChip(4), 6);
    ::close(copy);
    board.removeChip(6);
    // Once the last copy is closed, 4 is the lowest free number again. A chip removed with lines
    // held, as tested above, never gets its number back.
    EXPECT_EQ(board.restoreChip(6), 4);
}

TEST_F(InProcess, ChipDescriptorOfAKilledProcessNoLongerKeepsTheNumber) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int chip = openChip(4);
        char opened = chip >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &opened, 1);
        ::pause();
        ::_exit(0);
    }
    char opened = 0;
    // This read blocks until the child has tried its open, so the chip cannot be removed too
    // early. The child then sits in pause() with the descriptor open until it is killed.
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    EXPECT_EQ(opened, 'y');
    board.removeChip(4);
    EXPECT_EQ(board.restoreChip(4), 6);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has already reaped the child, so its descriptors are gone before the chip moves
    // again.
    board.removeChip(6);
    EXPECT_EQ(board.restoreChip(6), 4);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(InProcess, ChipsOfUpTo128LinesServeTheirLastLine) {
    board.addChip(9, "wide", 128);
    board.setInput(9, 127, 0);
    int handle = request(9, {127});
    EXPECT_EQ(firstLevel(handle), 0);
    ::close(handle);
}

TEST_F(InProcess, WithoutBoardEverythingPassesThrough) {
    ::unsetenv("VBOARD_DIR");
    int fd = openChip(4);
    // The access() call in the next check may change errno, so it is saved here.
    int err = errno;
    // The machine running the test may have a real gpiochip4, so the expected result is taken from
    // the file system.
    EXPECT_EQ(fd >= 0, ::access("/dev/gpiochip4", F_OK) == 0);
    if (fd < 0) {
        EXPECT_EQ(err, ENOENT);
    } else {
        ::close(fd);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_EQ(firstLevel(pipeFds[0]), -ENOTTY);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(InProcess, EachBoardIsSeenWhileItsDirectoryIsSet) {
    {
        TestBoard other;
        other.addChip(4, "other board", 8);
        // Both boards have a chip 4, and only the label tells which one answered.
        EXPECT_EQ(labelOf(4), "other board");
    }
    EXPECT_EQ(labelOf(4), "1-0020");
}

TEST_F(InProcess, ChildClosingAnInheritedHandleLeavesItHeld) {
    int handle = request(4, {5});
    ASSERT_GE(handle, 0);
    pid_t child = ::fork();
    // The child closes just its own copy of the descriptor and leaves through _exit, so it runs
    // neither the rest of the test nor any exit handlers.
    if (child == 0) {
        ::close(handle);
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(board.isRequested(4, 5));
    EXPECT_EQ(request(4, {5}), -EBUSY);
    ::close(handle);
}

TEST_F(InProcess, PluginLoadedWithDlopenSeesTheBoard) {
    board.setInput(4, 2, 0);
    // RTLD_LOCAL hides the plug-in's own symbols from others, but its calls to open and ioctl are
    // still looked up in the global scope.
    void* plugin = ::dlopen(PROBE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << ::dlerror();
    using Probe = int (*)(const char*, unsigned);
    auto probe = reinterpret_cast<Probe>(::dlsym(plugin, "probe_line_level"));
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe("/dev/gpiochip4", 2), 0);
    EXPECT_EQ(probe("/dev/gpiochip4", 3), 1);
    ::dlclose(plugin);
}

// A scan thread reads while other threads open, request and close: nothing
// read may fail or be torn, and the sanitizer builds watch for races.
TEST_F(InProcess, ReadsStayGoodWhileOtherThreadsOpenAndClose) {
    int handle = request(4, {0, 1, 2, 3});
    ASSERT_GE(handle, 0);
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::thread scanner([&] {
        while (!done.load()) {
            gpiohandle_data data{};
            if (::ioctl(handle, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) != 0 || data.values[1] != 1) ++badReads;
        }
    });
    std::vector<std::thread> churners;
    // Each thread requests its own line of chip 5, so the three do not compete for one line.
    for (unsigned t = 0; t < 3; ++t) {
        churners.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                int fd = request(5, {t});
                if (fd >= 0) ::close(fd);
                board.setInput(4, 0, i % 2);
            }
        });
    }
    // The churners are joined before done is set, so the scanner keeps reading for as long as they
    // run.
    for (auto& thread : churners) thread.join();
    done = true;
    scanner.join();
    ::close(handle);
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_FALSE(board.isRequested(5, 0));
}

}  // namespace
