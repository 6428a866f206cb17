// A tool that the driver starts inherits none of the driver's descriptors:
// not the line handles, not the pipe of another tool, not the configuration
// file it is reading. Each case catches the driver at a moment when it holds
// the descriptor, and checks what a gpioset started right then was given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "SecurityFixture.h"

namespace {

TEST_F(SecurityTest, LineHandlesStayWithTheDriver) {
    startSettled();
    ASSERT_GE(ownDescriptors("memfd:vboard-"), 2u);  // the two input cards' handles
    std::vector<Descriptor> listing = writeAndList();
    ASSERT_GE(listing.size(), 3u);
    EXPECT_EQ(leaked(listing), std::vector<std::string>{});
}

TEST_F(SecurityTest, PipeOfARunningGpiodetectStaysWithTheDriver) {
    startSettled();
    driver->stop();
    // A gpiodetect that has listed the chips and still holds its output open.
    tools.add("gpiodetect", "/bin/cat '" + tools.write("list", standardListing()) + "'\n: > '" + tools.dir() +
                                "/listed'\n/bin/sleep 1");
    size_t pipesBefore = ownDescriptors("pipe:");
    start(config);
    ASSERT_TRUE(eventually([&] { return tools.exists("listed"); }));
    ASSERT_GT(ownDescriptors("pipe:"), pipesBefore);
    std::vector<Descriptor> listing = writeAndList();
    ASSERT_GE(listing.size(), 3u);
    EXPECT_EQ(leaked(listing), std::vector<std::string>{});
}

// The configuration is a FIFO here, so the driver's loader holds it open for as
// long as the test keeps the writing end open without writing.
TEST_F(SecurityTest, ConfigurationFileStaysWithTheDriver) {
    startSettled();
    std::string fifo = board.dir() + "/config.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    restart(fifo);
    // Returns once the loader is opening it; closed on every way out, since the
    // loader (and so a stop) waits for the end of the file.
    std::unique_ptr<int, void (*)(int*)> writer(new int(open(fifo.c_str(), O_WRONLY | O_CLOEXEC)), [](int* fd) {
        if (*fd >= 0) close(*fd);
        delete fd;
    });
    ASSERT_GE(*writer, 0);
    ASSERT_TRUE(eventually([&] { return ownDescriptors("config.fifo") >= 2; }));
    std::vector<Descriptor> listing = writeAndList();
    writer.reset();
    ASSERT_GE(listing.size(), 3u);
    EXPECT_EQ(leaked(listing), std::vector<std::string>{});
    ASSERT_TRUE(log.waitFor("Failed to load XML file"));
}

}  // namespace
