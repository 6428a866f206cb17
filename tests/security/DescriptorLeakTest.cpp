// A tool that the driver starts inherits none of the driver's descriptors:
// not the line handles, not the pipe of another tool, not the configuration
// file it is reading. Each case catches the driver at a moment when it holds
// the descriptor, and checks what a gpioset started right then was given.
// Nor does a plug-in that is destroyed and unloaded leave anything behind.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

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

namespace {

// What this process has open, as "fd -> target", but for the listing's own
// descriptor; and how many threads it runs.
std::set<std::string> openDescriptors() {
    std::set<std::string> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.compare(target.size() - 3, 3, "/fd") == 0)
            continue;
        open.insert(entry.path().filename().string() + " -> " + target);
    }
    return open;
}
size_t threadCount() {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// The plug-in is loaded afresh for every cycle here, as a runtime that unloads
// and loads it again does; the fixtures above keep it loaded for the process.
class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (void* loaded = dlopen(DIDO_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(loaded);
            GTEST_SKIP() << "the plug-in is already loaded in this process; run this test on its own";
        }
        addStandardCards(board);
        // A sanitizer starts a thread of its own at the first thread created:
        // before the counts, not during them.
        std::thread([] {}).join();
    }
    vboard::TestBoard board;
    LogCapture log;
};

TEST_F(ReloadTest, DestroyAndUnloadLeaveNoDescriptorAndNoThreadInEveryMode) {
    const char* const modes[] = {"", "InputEvents=\"1\"", "HeldOutputs=\"1\"",
                                 "InputEvents=\"1\" HeldOutputs=\"1\" ScanPriority=\"10\""};
    for (const char* mode : modes) {
        SCOPED_TRACE(std::string("mode: ") + mode);
        const std::string config = writeFile(board.dir(), "config.xml", pluginConfig().drv(mode).xml());
        const std::set<std::string> descriptorsBefore = openDescriptors();
        const size_t threadsBefore = threadCount();
        for (int cycle = 1; cycle <= 5; ++cycle) {
            SCOPED_TRACE(cycle);
            {
                Plugin plugin(DIDO_PLUGIN_PATH);
                ASSERT_EQ(plugin.error(), "");
                IDDriver* driver = plugin.create();
                driver->start(config);
                ASSERT_TRUE(eventually([&] {
                    ExternTagData record{};
                    return driver->readTag(tags::In0, &record) == 0 && record.quality == 0;
                }));
                plugin.destroy(driver);
            }
            ASSERT_EQ(dlopen(DIDO_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the plug-in stayed loaded";
            EXPECT_EQ(openDescriptors(), descriptorsBefore);
            EXPECT_EQ(threadCount(), threadsBefore);
        }
    }
}

}  // namespace
