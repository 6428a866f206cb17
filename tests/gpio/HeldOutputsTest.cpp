// Output lines held by the driver, on the virtual board, through the real
// scan thread and the runtime's write calls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <fstream>
#include <thread>
#include <utility>

#include "BoardDriverFixture.h"
#include "KorvelLoggerSink.h"
#include "StalledStderr.h"
#include "ToolScripts.h"
#include "gpio/HeldOutputs.h"
#include "gpio/LineRequestV2.h"

namespace {

constexpr int kOutX = tags::OutX;    // expander output card 1_2, chip 6 pin 2, inverted
constexpr int kRelay = tags::Relay;  // on-board chip 0 pin 5

// Holds the scan thread in chip discovery, after the load and before it takes
// the output lines, until the gate opens.
class DiscoveryGate {
public:
    explicit DiscoveryGate(const std::string& dir) : fifo_(dir + "/gate") {
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        tools_.add("gpiodetect",
                   "read go < '" + fifo_ + "'\nexec '" + ToolScripts::boardTool("gpiodetect") + "' \"$@\"");
    }
    // Opened on every way out, so that the driver can stop: a gate that no
    // discovery waits at yet is replaced by an empty file, which lets it through.
    ~DiscoveryGate() {
        if (opened_) return;
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] ssize_t written = ::write(fd, "go\n", 3);
            close(fd);
            return;
        }
        std::remove(fifo_.c_str());
        std::ofstream{fifo_};
    }
    DiscoveryGate(const DiscoveryGate&) = delete;
    DiscoveryGate& operator=(const DiscoveryGate&) = delete;
    void open() {
        if (std::exchange(opened_, true)) return;
        std::ofstream(fifo_) << "go\n";
    }

private:
    std::string fifo_;
    ToolScripts tools_;
    bool opened_ = false;
};

// A configuration file the scan thread's load waits at (a FIFO) until it is
// given: the start's tag table stays empty meanwhile. Given on every way out,
// so that the driver can stop.
class SlowConfiguration {
public:
    SlowConfiguration(const std::string& dir, std::string text) : path_(dir + "/slow.xml"), text_(std::move(text)) {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    }
    ~SlowConfiguration() {
        if (!given_) {
            // A load that never began would leave a blocking open waiting for
            // ever: then the FIFO becomes the file itself.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                [[maybe_unused]] ssize_t written = ::write(fd, text_.data(), text_.size());
                close(fd);
            } else {
                std::remove(path_.c_str());
                std::ofstream(path_) << text_;
            }
        }
        std::remove(path_.c_str());
    }
    SlowConfiguration(const SlowConfiguration&) = delete;
    SlowConfiguration& operator=(const SlowConfiguration&) = delete;
    const std::string& path() const { return path_; }
    void give() {
        if (std::exchange(given_, true)) return;
        std::ofstream(path_) << text_;
    }

private:
    std::string path_;
    std::string text_;
    bool given_ = false;
};

class HeldOutputsTest : public BoardDriverTest {
protected:
    // Started and loaded; the set-up goes on behind a DiscoveryGate.
    void startLoaded(const Config& config) {
        const size_t loadsBefore = log.count("Total Tags Loaded");
        start(config);
        ASSERT_TRUE(log.waitFor("Total Tags Loaded", loadsBefore + 1));
    }
    void startHeld() {
        startAndSettle(boardConfig().drv("HeldOutputs=\"1\""));
        ASSERT_TRUE(eventually([&] { return log.count("[HELD_OUTPUT]") > 0; }));
    }
    void write(int index, double value) {
        ExternTagData record{value, 0, 0};
        EXPECT_EQ(driver.writeTag(index, &record), 0);
    }
};

TEST_F(HeldOutputsTest, LinesKeepTheirLevelAtStartAndAreWrittenWithoutTheTool) {
    ASSERT_EQ(std::system("gpioset gpiochip0 5=1"), 0);
    ASSERT_TRUE(board.isOutput(0, 5));
    // Every write below must go through the held lines: the tool would fail.
    board.failTool("gpioset", EIO);
    startHeld();
    EXPECT_EQ(log.count("[HELD_OUTPUT] 2 output lines held"), 1u);
    EXPECT_EQ(board.consumer(0, 5), "dido");
    EXPECT_TRUE(board.isOutput(0, 5));
    EXPECT_EQ(board.level(0, 5), 1);
    // A line that was an input is held undriven until its first write.
    EXPECT_EQ(board.consumer(6, 2), "dido");
    EXPECT_FALSE(board.isOutput(6, 2));

    struct Case {
        int tag;
        double value;
        int chip, pin, level;
    };
    const Case cases[] = {{.tag = kRelay, .value = 0.0, .chip = 0, .pin = 5, .level = 0},
                          {.tag = kRelay, .value = 1.0, .chip = 0, .pin = 5, .level = 1},
                          {.tag = kOutX, .value = 1.0, .chip = 6, .pin = 2, .level = 0},
                          {.tag = kOutX, .value = 0.0, .chip = 6, .pin = 2, .level = 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        write(c.tag, c.value);
        EXPECT_EQ(board.level(c.chip, c.pin), c.level);
        EXPECT_EQ(read(c.tag).value, c.value);
    }
    EXPECT_EQ(log.count("Error!!Failed to Set GPio"), 0u);

    driver.stop();
    EXPECT_EQ(held_output_count(), 0);
    EXPECT_FALSE(board.isRequested(0, 5));
    EXPECT_FALSE(board.isRequested(6, 2));
}

TEST_F(HeldOutputsTest, AnInputLineIsHeldUndrivenUntilItsFirstWrite) {
    board.setInput(0, 5, 1);  // a pulled-up input: driven at its level it would energise the relay
    startHeld();
    EXPECT_EQ(board.consumer(0, 5), "dido");
    EXPECT_FALSE(board.isOutput(0, 5));
    write(kRelay, 0.0);
    EXPECT_TRUE(board.isOutput(0, 5));
    EXPECT_EQ(board.level(0, 5), 0);
    EXPECT_EQ(read(kRelay).value, 0.0);
    EXPECT_EQ(log.count("Error!!Failed to Set GPio"), 0u);
}

TEST_F(HeldOutputsTest, WritesBeforeTheLinesAreHeldAreAppliedAsTheyAreTaken) {
    DiscoveryGate gate(scratch.path());
    board.failTool("gpioset", EIO);  // a write that went the tool's way would fail
    board.setInput(0, 5, 1);
    startLoaded(boardConfig().drv("HeldOutputs=\"1\""));
    const double relayBefore = read(kRelay).value;
    const double outXBefore = read(kOutX).value;
    write(kRelay, 0.0);
    write(kOutX, 0.0);
    write(kOutX, 1.0);  // the newest write wins
    // Until the lines are taken the tags keep what the lines still show.
    EXPECT_EQ(read(kRelay).value, relayBefore);
    EXPECT_EQ(read(kOutX).value, outXBefore);
    EXPECT_FALSE(board.isOutput(0, 5));
    gate.open();
    ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 2 output lines held"));
    EXPECT_TRUE(board.isOutput(0, 5));
    EXPECT_EQ(board.level(0, 5), 0);
    EXPECT_EQ(read(kRelay).value, 0.0);
    EXPECT_TRUE(board.isOutput(6, 2));
    EXPECT_EQ(board.level(6, 2), 0);
    EXPECT_EQ(read(kOutX).value, 1.0);
    EXPECT_EQ(log.count("Error!!Failed to Set GPio"), 0u);
}

TEST_F(HeldOutputsTest, WritesThatWaitedForALineThatCannotBeHeldAreMadeAsWritesWithoutTheMode) {
    const int other = line_v2::requestLineAsIs(6, 2, "other");
    ASSERT_GT(other, 0);
    const Config config = boardConfig().drv("HeldOutputs=\"1\"").card("DOY", 1, 5).output("OutY", 1, "DOY");
    const int outY = config.index("OutY");
    DiscoveryGate gate(scratch.path());
    startLoaded(config);
    const double outYBefore = read(outY).value;
    write(kOutX, 1.0);
    write(outY, 1.0);
    gate.open();
    ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 1 output lines held"));
    // The busy line: gpioset finds it busy too, a failed write, stored all the same.
    EXPECT_EQ(log.count("Error!!Failed to Set GPio  2"), 1u);
    EXPECT_EQ(read(kOutX).value, 1.0);
    // No chip: refused as every write to it is, and not stored.
    EXPECT_EQ(log.count("GPIO chip not found for 1_5"), 1u);
    EXPECT_EQ(read(outY).value, outYBefore);
    close(other);
    write(kOutX, 1.0);
    EXPECT_EQ(board.level(6, 2), 0);
    EXPECT_EQ(log.count("Error!!Failed to Set GPio"), 1u);
}

TEST_F(HeldOutputsTest, WritesRightAfterARestartAreNeverLost) {
    // A runtime restoring its retained outputs as soon as start returns, on
    // every restart: each write lands somewhere in the set-up.
    const Config config = boardConfig().drv("HeldOutputs=\"1\"");
    startHeld();
    driver.stop();
    constexpr int kCycles = 40;
    int lost = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const double value = cycle % 2;
        start(config);
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + cycle % 3));
        write(kRelay, value);
        write(kOutX, value);
        ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 2 output lines held", static_cast<size_t>(cycle) + 2));
        // The writes have returned and the set-up has routed them: each is on its line and in its tag.
        const bool relayRight = board.level(0, 5) == static_cast<int>(value) && read(kRelay).value == value;
        const bool outXRight = board.level(6, 2) == (value == 0.0 ? 1 : 0) && read(kOutX).value == value;
        if (!relayRight || !outXRight) ++lost;
        driver.stop();
    }
    EXPECT_EQ(lost, 0) << "of " << kCycles;
    EXPECT_EQ(log.count("cannot be held"), 0u);
    EXPECT_EQ(log.count("Error!!Failed to Set GPio"), 0u);
    EXPECT_EQ(log.count("not stored"), 0u);
}

// A load fills the table afresh under the table lock, its count growing tag by
// tag: a runtime restoring its outputs as a start loads writes to indexes the
// count has not reached yet. Such a write waits for the load and then for its
// line; it is not refused as a write outside the table.
TEST_F(HeldOutputsTest, AWriteWhileALoadFillsTheTableWaitsForTheLoad) {
    const Config config = boardConfig().drv("HeldOutputs=\"1\"");
    startHeld();
    driver.stop();
    const size_t holds = log.count("output lines held");
    SlowConfiguration slow(scratch.path(), config.xml());
    // The scan thread waits at the FIFO (whose text it cannot then load, which
    // leaves the last table): the hold is announced, and the test makes the
    // load's window itself.
    driver.start(slow.path());
    std::atomic<pid_t> writer{0};
    std::future<int> written;
    {
        std::lock_guard<PiMutex> table(g_tableLock);
        const int count = tagCountNow();
        setTagCount(0);  // as a load does before it fills the table again
        written = std::async(std::launch::async, [&] {
            writer = static_cast<pid_t>(syscall(SYS_gettid));
            ExternTagData record{1.0, 0, 0};
            return driver.writeTag(kRelay, &record);
        });
        EXPECT_TRUE(eventually([&] { return writer.load() != 0 && threadInSyscall(writer.load(), SYS_futex); }))
            << "the write waits for the table lock";
        setTagCount(count);
    }
    EXPECT_EQ(written.get(), 0);
    slow.give();
    ASSERT_TRUE(log.waitFor("output lines held", holds + 1));
    EXPECT_EQ(board.level(0, 5), 1);
    EXPECT_EQ(read(kRelay).value, 1.0);
    EXPECT_EQ(log.count("is outside the tag table"), 0u);
}

TEST_F(HeldOutputsTest, AWriteDoesNotWaitBehindAnotherWritesErrorStuckOnAStalledStderr) {
    // At the default level: a debug line of the write itself would wait.
    startAndSettle(boardConfig().logLevel(1).drv("HeldOutputs=\"1\""));
    ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 2 output lines held"));
    KorvelLogger::setSink(nullptr);  // to standard error, as in the field
    StalledStderr stalled;
    std::atomic<pid_t> refusedTid{0};
    std::thread refused([&] {
        refusedTid = static_cast<pid_t>(syscall(SYS_gettid));
        write(tags::In0, 1.0);  // "Tag In0 is not DO type", stuck on the stream
    });
    ASSERT_TRUE(eventually([&] { return refusedTid.load() != 0 && threadInWrite(refusedTid.load()); }));
    auto held = std::async(std::launch::async, [&] {
        ExternTagData record{1.0, 0, 0};
        return driver.writeTag(kRelay, &record);
    });
    const bool returned = held.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    stalled.release();
    refused.join();
    EXPECT_TRUE(returned) << "the held write waited for the other write's log line";
    EXPECT_EQ(held.get(), 0);
    EXPECT_EQ(board.level(0, 5), 1);
}

TEST_F(HeldOutputsTest, FailedWritesAreReportedAsGpiosetsAreAndStillStored) {
    startHeld();
    write(kOutX, 0.0);  // an output from now on: a later write only sets it
    ASSERT_TRUE(board.isOutput(6, 2));
    struct Case {
        const char* what;
        int tag;
        double value;
        const char* logged;
        const char* failure;
    };
    const Case cases[] = {
        {.what = "on-board level other than 0 or 1",
         .tag = kRelay,
         .value = 2.0,
         .logged = nullptr,
         .failure = "Error!!Failed to Set GPio  5"},
        {.what = "card gone: the read-back fails",
         .tag = kOutX,
         .value = 1.0,
         .logged = "[HELD_OUTPUT] Tag=OutX Chip=6 Pin=2 read-back failed (errno 5: "
                   "Input/output error)",
         .failure = "Error!!Failed to Set GPio  2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tag == kOutX) board.pull(6);
        size_t failuresBefore = log.count(c.failure);
        write(c.tag, c.value);
        EXPECT_EQ(log.count(c.failure), failuresBefore + 1);
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), 1u);
        }
        EXPECT_EQ(read(c.tag).value, c.value);
    }
    EXPECT_EQ(board.level(0, 5), 1);  // left as it was
}

TEST_F(HeldOutputsTest, BusyLineFallsBackToGpiosetWithOneWarning) {
    int other = line_v2::requestLineAsIs(6, 2, "other");
    ASSERT_GT(other, 0);
    startHeld();
    EXPECT_EQ(log.count("[HELD_OUTPUT] Tag=OutX Chip=6 Pin=2 cannot be held (errno 16: Device or resource busy); "
                        "its writes use gpioset"),
              1u);
    EXPECT_EQ(log.count("[HELD_OUTPUT] 1 output lines held"), 1u);
    write(kOutX, 1.0);  // gpioset finds the line busy too
    EXPECT_EQ(log.count("Error!!Failed to Set GPio  2"), 1u);
    close(other);
    write(kOutX, 1.0);
    EXPECT_EQ(board.level(6, 2), 0);
    EXPECT_EQ(log.count("Error!!Failed to Set GPio  2"), 1u);
    EXPECT_EQ(log.count("cannot be held"), 1u);
}

TEST_F(HeldOutputsTest, OutputCardWithoutAChipFallsBackWithOneWarning) {
    // Card 1_5 is configured but no chip of the board answers to it.
    const Config config = boardConfig().drv("HeldOutputs=\"1\"").card("DOY", 1, 5).output("OutY", 1, "DOY");
    const int outY = config.index("OutY");
    startAndSettle(config);
    ASSERT_TRUE(log.waitFor("[HELD_OUTPUT] 2 output lines held"));
    EXPECT_EQ(log.count("[HELD_OUTPUT] Tag=OutY Pin=1 cannot be held: no GPIO chip for interface 1_5; its writes fail"),
              1u);
    EXPECT_EQ(log.count("[HELD_OUTPUT] Tag="), 1u);
    // Its writes fail as they would without the mode; the held lines still work.
    write(outY, 1.0);
    EXPECT_EQ(log.count("GPIO chip not found for 1_5"), 1u);
    write(kOutX, 1.0);
    EXPECT_EQ(board.level(6, 2), 0);
    EXPECT_EQ(log.count("Error!!Failed to Set GPio"), 0u);
}

}  // namespace
