// What a GPIO library finds of the board's chips in the file system, through
// the linked interposer (so under the sanitizers too): the device nodes, their
// sysfs device numbers and the listing of /dev, as libgpiod 1.6 looks for them.
#include "vboard/test_board.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vboard::TestBoard;

std::string sysfsDev(int number) { return "/sys/bus/gpio/devices/gpiochip" + std::to_string(number) + "/dev"; }
std::string device(int number) { return "/dev/gpiochip" + std::to_string(number); }

// The contents of a file, or "error N".
std::string contents(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "error " + std::to_string(errno);
    char buffer[64] = {};
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    return n < 0 ? "error read" : std::string(buffer, static_cast<size_t>(n));
}

int gpioEntries(const struct dirent* entry) { return std::strncmp(entry->d_name, "gpiochip", 8) == 0; }

// What libgpiod's chip iterator lists: scandir of /dev, its filter, alphasort.
std::vector<std::string> listedChips() {
    struct dirent** entries = nullptr;
    int count = ::scandir("/dev", &entries, gpioEntries, alphasort);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.emplace_back(entries[i]->d_name);
        EXPECT_EQ(entries[i]->d_type, DT_CHR);
        std::free(entries[i]);
    }
    std::free(entries);
    if (count < 0) names.push_back("error " + std::to_string(errno));
    return names;
}

TEST(BoardFileSystem, ChipsAreCharacterDevicesWhoseNumbersSysfsAgreesWith) {
    TestBoard board;
    board.addChip(4, "1-0020", 16);
    board.addChip(10, "", 8);
    for (int number : {4, 10}) {
        struct stat st {};
        ASSERT_EQ(::stat(device(number).c_str(), &st), 0) << device(number);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        struct stat link {};
        ASSERT_EQ(::lstat(device(number).c_str(), &link), 0);
        EXPECT_FALSE(S_ISLNK(link.st_mode));
        EXPECT_EQ(link.st_rdev, st.st_rdev);
        // libgpiod compares "major:minor" of the node with the sysfs file.
        EXPECT_EQ(contents(sysfsDev(number)),
                  std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
        EXPECT_EQ(minor(st.st_rdev), static_cast<unsigned>(number));
        EXPECT_EQ(::access(sysfsDev(number).c_str(), R_OK), 0);
        EXPECT_EQ(::access(device(number).c_str(), F_OK), 0);
    }
    EXPECT_EQ(listedChips(), (std::vector<std::string>{"gpiochip10", "gpiochip4"}));
}

TEST(BoardFileSystem, AnUnregisteredChipIsGoneFromDevAndSysfsUntilItComesBack) {
    TestBoard board;
    board.addChip(0, "pinctrl", 32);
    board.addChip(1, "1-0021", 16);
    board.removeChip(1);
    struct stat st {};
    errno = 0;
    EXPECT_EQ(::stat(device(1).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(::access(sysfsDev(1).c_str(), R_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(contents(sysfsDev(1)), "error " + std::to_string(ENOENT));
    EXPECT_EQ(listedChips(), (std::vector<std::string>{"gpiochip0"}));
    ASSERT_EQ(board.restoreChip(1), 1);
    EXPECT_EQ(listedChips(), (std::vector<std::string>{"gpiochip0", "gpiochip1"}));
    EXPECT_EQ(contents(sysfsDev(1)), "254:1\n");
}

TEST(BoardFileSystem, OtherPathsAndDirectoriesAreTheSystemsOwn) {
    TestBoard board;
    board.addChip(4, "1-0020", 16);
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(::access("/dev/null", R_OK | W_OK), 0);
    struct dirent** entries = nullptr;
    int count = ::scandir("/proc/self", &entries, nullptr, alphasort);
    ASSERT_GT(count, 0);
    bool chipListed = false;
    for (int i = 0; i < count; ++i) {
        chipListed = chipListed || std::strncmp(entries[i]->d_name, "gpiochip", 8) == 0;
        std::free(entries[i]);
    }
    std::free(entries);
    EXPECT_FALSE(chipListed);
    // Writing the sysfs attribute is refused, as its mode says.
    errno = 0;
    int fd = ::open(sysfsDev(4).c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    if (fd >= 0) ::close(fd);
}

}  // namespace
