// Output lines held by the driver, on the virtual board, through the real
// scan thread and the runtime's write calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "BoardDriverFixture.h"
#include "gpio/HeldOutputs.h"
#include "gpio/LineRequestV2.h"

namespace {

constexpr int kOutX = tags::OutX;    // expander output card 1_2, chip 6 pin 2, inverted
constexpr int kRelay = tags::Relay;  // on-board chip 0 pin 5

class HeldOutputsTest : public BoardDriverTest {
protected:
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
    // A line that was an input becomes an output at the level it read.
    EXPECT_EQ(board.consumer(6, 2), "dido");
    EXPECT_TRUE(board.isOutput(6, 2));
    EXPECT_EQ(board.level(6, 2), 1);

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

TEST_F(HeldOutputsTest, FailedWritesAreReportedAsGpiosetsAreAndStillStored) {
    startHeld();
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
         .logged = "[HELD_OUTPUT] Chip=6 Pin=2 read-back failed (errno 5: "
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
    EXPECT_EQ(log.count("[HELD_OUTPUT] Tag=OutY Pin=1 has no chip; its writes use gpioset"), 1u);
    EXPECT_EQ(log.count("[HELD_OUTPUT] Tag="), 1u);
    // Its writes fail as they would without the mode; the held lines still work.
    write(outY, 1.0);
    EXPECT_EQ(log.count("GPIO chip not found for 1_5"), 1u);
    write(kOutX, 1.0);
    EXPECT_EQ(board.level(6, 2), 0);
    EXPECT_EQ(log.count("Error!!Failed to Set GPio"), 0u);
}

}  // namespace
