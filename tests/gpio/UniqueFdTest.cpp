// The descriptor owner: exactly one close per descriptor, whichever way it goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "gpio/UniqueFd.h"

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhereverOwnershipEnds) {
    int first = openNull();
    int second = openNull();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        UniqueFd owner(first);
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), first);
        moved = UniqueFd(second);  // the descriptor it held goes
        EXPECT_FALSE(isOpen(first));
        EXPECT_TRUE(isOpen(second));
    }
    EXPECT_FALSE(isOpen(second));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOnOpen) {
    int fd = openNull();
    ASSERT_GE(fd, 0);
    {
        UniqueFd owner(fd);
        EXPECT_EQ(owner.release(), fd);
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_TRUE(isOpen(fd));
    close(fd);
}

// A failed open or a negative errno from a request owns nothing.
TEST(UniqueFd, NegativeValuesOwnNothing) {
    UniqueFd failed(-EBUSY);
    EXPECT_FALSE(failed.valid());
    EXPECT_EQ(failed.get(), -1);
}

TEST(UniqueFd, PipeEndsAreOpenedTogether) {
    PipeEnds ends;
    ASSERT_TRUE(openPipe(ends, O_CLOEXEC));
    EXPECT_TRUE(ends.read.valid() && ends.write.valid());
    EXPECT_EQ(fcntl(ends.read.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(ends.write.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

}  // namespace
