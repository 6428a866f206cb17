// Line handle set-up, kept-handle reads and the one-shot read on the virtual board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "GpioTestSupport.h"
#include "LogCapture.h"
#include "OutputCapture.h"
#include "vboard/test_board.h"

namespace {

using KorvelLogger::Level;
using KorvelLogger::LEVEL_DEBUG;
using KorvelLogger::LEVEL_ERROR;
using KorvelLogger::LEVEL_INFO;

// Checks three operations on GPIO lines of a virtual board: opening kept handles for configured
// cards, reading levels through such a handle, and a one-shot read that requests and frees its
// lines itself. A test puts a card into the shared tables with addInterface or discoveredCard,
// sets up or disturbs a chip, runs the call, then looks at the card's record, the log and stderr.
// init_gpio_handles must run before read_gpio_fast, which needs the lineFd left in the record, and
// release_gpio_handles frees the lines for a further init. Descriptor counts around a call reveal
// leaks.
int openDescriptors() {
    int count = 0;
    // The directory walk holds a descriptor of its own, which is listed too. It adds the same one
    // to both counts of a comparison, so differences stay exact while the absolute number is one
    // too high.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Requests lines the way another user of the chip would; returns the handle.
int holdLines(int chip, const std::vector<int>& lines) {
    std::string path = "/dev/gpiochip" + std::to_string(chip);
    int chipFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (chipFd < 0) return -1;
    // Zeroed so that the fields not set below, such as default_values, reach the kernel as 0.
    // lineoffsets has room for 64 entries, so the caller must not pass more lines than that.
    gpiohandle_request request{};
    for (std::size_t i = 0; i < lines.size(); ++i) request.lineoffsets[i] = static_cast<uint32_t>(lines[i]);
    request.lines = static_cast<uint32_t>(lines.size());
    request.flags = GPIOHANDLE_REQUEST_INPUT;
    std::strcpy(request.consumer_label, "other");
    int result = ioctl(chipFd, GPIO_GET_LINEHANDLE_IOCTL, &request);
    // The line handle is a descriptor separate from the chip's, so the lines stay requested after
    // this close. They are freed when the returned descriptor is closed, which is the caller's
    // job.
    close(chipFd);
    return result < 0 ? -1 : request.fd;
}

// Members are public so that the case tables below can arrange a scene.
class LineHandleTest : public GpioTest {
public:
    void TearDown() override {
        // Frees the lines held as "other" while the board still exists: the fixture's members are
        // destroyed only after TearDown has returned.
        for (int fd : held_) close(fd);
        GpioTest::TearDown();
    }
    // Makes lines busy for the rest of the test. A failed assertion here leaves only this
    // function, so the calling scene carries on and the test is marked as failed.
    void hold(int chip, const std::vector<int>& lines) {
        int fd = holdLines(chip, lines);
        ASSERT_GT(fd, 0);
        held_.push_back(fd);
    }
    // A card on chip 4 as discovery leaves it.
    InterfaceInfo& discoveredCard(int bus, int id, const std::vector<TagSpec>& tags, int chip = 4) {
        // The chip number goes both into the record and into GPIOChip under the card's key.
        // init_gpio_handles walks the keys of GPIOChip but takes the chip from the record, so a
        // card with only one of the two is a different scene, as the ChipNotDetected case and the
        // key 12_3 show.
        InterfaceInfo& card = addInterface(bus, id, tags);
        card.gpioChip = chip;
        GPIOChip[interfaceKey(bus, id)] = chip;
        return card;
    }
    vboard::TestBoard board;
    LogCapture log;
    std::vector<int> held_;
};

// What init_gpio_handles does to lineFd, which the test sets to 0 beforehand: Unchanged leaves the
// 0, None stores -1, and Opened stores a descriptor above 0.
enum class Handle { Unchanged, None, Opened };

// One scene with the record and messages it must lead to. The scene may add cards and chips
// freely, but the card under `key` has to exist once `arrange` returns, because the test looks it
// up with at().
struct OutcomeCase {
    const char* what;
    std::function<void(LineHandleTest&)> arrange;  // leaves the card under `key`
    const char* key;
    Level level;
    std::string message;  // "{fd}" stands for the new handle's descriptor
    std::string perrorText;
    Handle handle;
    bool healthy;
    int failCount;  // each card starts with 2
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// reports. Without it the struct would be shown as raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.what; }

class HandleOutcomeTest : public LineHandleTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(HandleOutcomeTest, RecordAndMessagesFollowTheOutcome) {
    const OutcomeCase& c = GetParam();
    c.arrange(*this);
    InterfaceInfo& card = g_Interface.at(c.key);
    // The starting values are picked so that a missing write shows. 0 differs from both -1 and a
    // new descriptor, healthy starts as the opposite of what is expected, and failCount 2 can be
    // told apart from a reset to 0 and an increment to 3.
    card.lineFd = 0;
    card.healthy = c.handle == Handle::Unchanged ? true : !c.healthy;
    card.failCount = 2;
    const bool healthyBefore = card.healthy;
    const int descriptorsBefore = openDescriptors();

    {
        // The capture lives in its own block so that it has ended before descriptors are counted
        // again; anything it keeps open would otherwise look like a leak. Its text has to be read
        // before the block closes.
        StderrCapture perrorLine;
        init_gpio_handles();
        EXPECT_EQ(perrorLine.text(), c.perrorText);
    }

    switch (c.handle) {
        case Handle::Unchanged:
            EXPECT_EQ(card.lineFd, 0);
            EXPECT_EQ(card.healthy, healthyBefore);
            break;
        case Handle::None:
            EXPECT_EQ(card.lineFd, -1);
            EXPECT_EQ(card.healthy, c.healthy);
            break;
        case Handle::Opened:
            EXPECT_GT(card.lineFd, 0);
            EXPECT_EQ(card.healthy, c.healthy);
            break;
    }
    // The count moves only when the device was tried: a failed open or ioctl takes it from 2 to 3,
    // and success sets it to 0. Skipped cards and unusable configurations leave it at 2.
    EXPECT_EQ(card.failCount, c.failCount);
    // The chip device is closed on every path; only a new handle stays open.
    EXPECT_EQ(openDescriptors(), descriptorsBefore + (c.handle == Handle::Opened ? 1 : 0));

    // The descriptor number is not known until the call has run, so the placeholder's four
    // characters are replaced now. With lineFd 7, "fd={fd} pins=64" becomes "fd=7 pins=64".
    std::string expected = c.message;
    if (auto at = expected.find("{fd}"); at != std::string::npos) expected.replace(at, 4, std::to_string(card.lineFd));
    EXPECT_TRUE(log.has(c.level, expected)) << "missing: " << expected;
}

// Adds chip 4, the number discoveredCard uses by default, so a scene can vary the line count
// alone.
void chipOf(LineHandleTest& t, int lines) { t.board.addChip(4, "1-0020", lines); }

// The names in `what` also become test names, so they have to be unique and made of letters and
// digits without spaces.
const OutcomeCase kOutcomes[] = {
    {.what = "DoInterfaceKey",
     .arrange =
         [](LineHandleTest&) {
             // This key is skipped before the record is touched: lineFd keeps its 0 and healthy
             // its true, unlike the card with an output tag below, which gets -1.
             addInterface(-1, -2, {{5, "DO"}});
         },
     .key = "-1_-2",
     .level = LEVEL_DEBUG,
     .message = "[GPIO_INIT] Skipping DO interface key=-1_-2",
     .perrorText = "",
     .handle = Handle::Unchanged,
     .healthy = true,
     .failCount = 2},
    {.what = "OutputCard",
     .arrange =
         [](LineHandleTest& t) {
             chipOf(t, 16);
             // A single DO tag between two inputs is enough to skip the whole card. It is not a
             // failure: no handle is opened, yet the card counts as healthy.
             t.discoveredCard(1, 0, {{0, "DI"}, {1, "DO"}, {2, "DI"}});
         },
     .key = "1_0",
     .level = LEVEL_DEBUG,
     .message = "[GPIO_INIT] Skipping XML DO interface key=1_0",
     .perrorText = "",
     .handle = Handle::None,
     .healthy = true,
     .failCount = 2},
    {.what = "ChipNotDetected",
     .arrange =
         [](LineHandleTest& t) {
             chipOf(t, 16);
             // The record says -1 while GPIOChip is then set to 4, where a usable chip exists. The
             // expected GPIOChip=-1 in the message proves that the record decides, so a stale
             // table entry cannot bring the card to life.
             t.discoveredCard(1, 0, inputsOnPins(2), -1);
             GPIOChip["1_0"] = 4;  // left by an earlier start
         },
     .key = "1_0",
     .level = LEVEL_ERROR,
     .message = "[GPIO_INIT] Invalid interface config key=1_0 GPIOChip=-1 TagCount=2",
     .perrorText = "",
     .handle = Handle::None,
     .healthy = false,
     .failCount = 2},
    {.what = "NoTags",
     .arrange =
         [](LineHandleTest& t) {
             chipOf(t, 16);
             t.discoveredCard(1, 0, {});
         },
     .key = "1_0",
     .level = LEVEL_ERROR,
     .message = "[GPIO_INIT] Invalid interface config key=1_0 GPIOChip=4 TagCount=0",
     .perrorText = "",
     .handle = Handle::None,
     .healthy = false,
     .failCount = 2},
    {.what = "ChipDeviceMissing",
     .arrange = [](LineHandleTest& t) { t.discoveredCard(1, 0, inputsOnPins(2), 9); },
     .key = "1_0",
     .level = LEVEL_ERROR,
     .message = "[GPIO_INIT] FAILED to open /dev/gpiochip9 → DI card may be missing",
     .perrorText = "[GPIO_INIT] open failed: No such file or directory\n",
     .handle = Handle::None,
     .healthy = false,
     .failCount = 3},
    {.what = "ChipDeviceDenied",
     .arrange =
         [](LineHandleTest& t) {
             chipOf(t, 16);
             // The chip exists but its device cannot be opened. The log text is the same as for a
             // missing device, so only the stderr line tells the two causes apart.
             t.board.deny(4);
             t.discoveredCard(1, 0, inputsOnPins(2));
         },
     .key = "1_0",
     .level = LEVEL_ERROR,
     .message = "[GPIO_INIT] FAILED to open /dev/gpiochip4 → DI card may be missing",
     .perrorText = "[GPIO_INIT] open failed: Permission denied\n",
     .handle = Handle::None,
     .healthy = false,
     .failCount = 3},
    {.what = "TooManyLines",
     .arrange =
         [](LineHandleTest& t) {
             // The chip has 128 lines, so all 65 pins exist and the limit of 64 is the only thing
             // to object to. The request is turned down before the device is asked, which is why
             // failCount stays at 2.
             chipOf(t, 128);
             t.discoveredCard(1, 0, inputsOnPins(65));
         },
     .key = "1_0",
     .level = LEVEL_ERROR,
     .message = "[GPIO_INIT] Too many GPIO lines requested (65), max allowed=64",
     .perrorText = "",
     .handle = Handle::None,
     .healthy = false,
     .failCount = 2},
    {.what = "LineHeldElsewhere",
     .arrange =
         [](LineHandleTest& t) {
             chipOf(t, 16);
             // Only pin 1 of the requested pins 0 to 2 is busy. A handle request is granted for
             // all its lines or none, so the card gets no handle at all.
             t.hold(4, {1});
             t.discoveredCard(1, 0, inputsOnPins(3));
         },
     .key = "1_0",
     .level = LEVEL_ERROR,
     .message = "[GPIO_INIT] IOCTL FAILED for /dev/gpiochip4 → DI card not responding or pins invalid",
     .perrorText = "[GPIO_INIT] ioctl failed: Device or resource busy\n",
     .handle = Handle::None,
     .healthy = false,
     .failCount = 3},
    {.what = "CardNotAnswering",
     .arrange =
         [](LineHandleTest& t) {
             chipOf(t, 16);
             // Pulling the card leaves its chip device in place: the open succeeds and the failure
             // comes from the line request, as an input/output error.
             t.board.pull(4);
             t.discoveredCard(1, 0, inputsOnPins(3));
         },
     .key = "1_0",
     .level = LEVEL_ERROR,
     .message = "[GPIO_INIT] IOCTL FAILED for /dev/gpiochip4 → DI card not responding or pins invalid",
     .perrorText = "[GPIO_INIT] ioctl failed: Input/output error\n",
     .handle = Handle::None,
     .healthy = false,
     .failCount = 3},
    {.what = "PinBeyondChip",
     .arrange =
         [](LineHandleTest& t) {
             chipOf(t, 16);
             // A chip of 16 lines has offsets 0 to 15, so 16 is the first one outside. The valid
             // pin 0 beside it does not save the request.
             t.discoveredCard(1, 0, {{0, "DI"}, {16, "DI"}});
         },
     .key = "1_0",
     .level = LEVEL_ERROR,
     .message = "[GPIO_INIT] IOCTL FAILED for /dev/gpiochip4 → DI card not responding or pins invalid",
     .perrorText = "[GPIO_INIT] ioctl failed: Invalid argument\n",
     .handle = Handle::None,
     .healthy = false,
     .failCount = 3},
    {.what = "SixtyFourLines",
     .arrange =
         [](LineHandleTest& t) {
             // Exactly 64 lines is the largest card that is accepted, the counterpart to the 65
             // refused above.
             chipOf(t, 64);
             t.discoveredCard(1, 0, inputsOnPins(64));
         },
     .key = "1_0",
     .level = LEVEL_INFO,
     .message = "[GPIO_INIT] SUCCESS interface=1_0 chip=4 fd={fd} pins=64",
     .perrorText = "",
     .handle = Handle::Opened,
     .healthy = true,
     .failCount = 0},
    {.what = "OnBoardInputs",
     .arrange =
         [](LineHandleTest& t) {
             t.board.addChip(0, "pinctrl-bcm2835", 54);
             // The on-board inputs need no discovery step in this scene: key -1_0 is visited and
             // resolves to chip 0 without discoveredCard.
             addInterface(-1, 0, inputsOnPins(2));
         },
     .key = "-1_0",
     .level = LEVEL_INFO,
     .message = "[GPIO_INIT] SUCCESS interface=-1_0 chip=0 fd={fd} pins=2",
     .perrorText = "",
     .handle = Handle::Opened,
     .healthy = true,
     .failCount = 0},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, HandleOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.what; });

TEST_F(LineHandleTest, HandleCoversThePinsInTagOrder) {
    board.addChip(4, "1-0020", 16);
    // The pins are deliberately out of numeric order. Levels come back by position in the request,
    // so sorting the pins would attach values to the wrong tags.
    InterfaceInfo& card = discoveredCard(1, 0, {{3, "DI"}, {0, "DI"}, {7, "DI"}});
    init_gpio_handles();
    ASSERT_GT(card.lineFd, 0);
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "[GPIO_INIT] Opening device /dev/gpiochip4 for interface 1_0"));
    std::vector<std::string> pins;
    for (const LogEntry& entry : log.matching("adding pin")) pins.push_back(entry.message);
    EXPECT_EQ(pins, (std::vector<std::string>{"[GPIO_INIT] Interface=1_0 adding pin[0]=3",
                                              "[GPIO_INIT] Interface=1_0 adding pin[1]=0",
                                              "[GPIO_INIT] Interface=1_0 adding pin[2]=7"}));
    // Walks the chip's full 16 lines, so a line requested in addition to the three tagged ones is
    // noticed as well.
    for (int line = 0; line < 16; ++line) {
        bool ours = line == 3 || line == 0 || line == 7;
        EXPECT_EQ(board.isRequested(4, line), ours) << line;
        EXPECT_EQ(board.consumer(4, line), ours ? "dido" : "") << line;
    }
}

// Keys are visited in key order, and a card's failure stops nothing.
TEST_F(LineHandleTest, WalkVisitsEveryKeyInOrder) {
    board.addChip(4, "1-0020", 16);
    board.addChip(6, "2-0020", 16);
    addInterface(-1, -2, {{5, "DO"}});
    InterfaceInfo& first = discoveredCard(1, 0, inputsOnPins(2));
    InterfaceInfo& failing = discoveredCard(1, 1, inputsOnPins(2), 9);
    InterfaceInfo& after = discoveredCard(2, 0, inputsOnPins(2), 6);
    // Keys are strings and are compared by character: '2' sorts before '_', so "12_3" comes before
    // "1_0", although 12 is the larger bus number. The minus sign puts "-1_-2" ahead of both.
    GPIOChip["12_3"] = 10;  // detected, never configured

    {
        StderrCapture perrorLine;  // the failing card's
        init_gpio_handles();
    }

    EXPECT_GT(first.lineFd, 0);
    EXPECT_EQ(failing.lineFd, -1);
    EXPECT_GT(after.lineFd, 0);
    auto success = [](const char* key, int chip, int fd) {
        return "[GPIO_INIT] SUCCESS interface=" + std::string(key) + " chip=" + std::to_string(chip) +
               " fd=" + std::to_string(fd) + " pins=2";
    };
    std::vector<std::string> visits;
    // Drops the per-card progress messages and keeps the one line that states each key's outcome,
    // so that the comparison below checks both the order and that nothing else was reported.
    for (const std::string& message : log.messages())
        if (message.find("Opening device") == std::string::npos && message.find("adding pin") == std::string::npos)
            visits.push_back(message);
    EXPECT_EQ(visits, (std::vector<std::string>{
                          "[GPIO_INIT] Skipping DO interface key=-1_-2",
                          "[GPIO_INIT] Interface not found for key=12_3",
                          success("1_0", 4, first.lineFd),
                          "[GPIO_INIT] FAILED to open /dev/gpiochip9 → DI card may be missing",
                          success("2_0", 6, after.lineFd),
                      }));
}

TEST_F(LineHandleTest, ReleasedLinesCanBeRequestedAgain) {
    board.addChip(4, "1-0020", 16);
    board.addChip(5, "1-0021", 16);
    InterfaceInfo& one = discoveredCard(1, 0, inputsOnPins(2));
    InterfaceInfo& two = discoveredCard(1, 1, inputsOnPins(2), 5);
    // Its key is not put into GPIOChip, so init passes it by and lineFd stays 0. That is also the
    // descriptor number of standard input, which a careless release would close.
    InterfaceInfo& neverVisited = addInterface(3, 3, inputsOnPins(1));
    const int stdinFlags = fcntl(0, F_GETFD);
    init_gpio_handles();
    ASSERT_GT(one.lineFd, 0);
    ASSERT_GT(two.lineFd, 0);

    release_gpio_handles();
    EXPECT_EQ(one.lineFd, -1);
    EXPECT_EQ(two.lineFd, -1);
    EXPECT_EQ(neverVisited.lineFd, 0);
    EXPECT_EQ(fcntl(0, F_GETFD), stdinFlags);  // a record without a handle closes nothing
    EXPECT_FALSE(board.isRequested(4, 0));
    EXPECT_FALSE(board.isRequested(5, 1));

    // A second request for the same lines succeeds only if the first handles were really closed;
    // otherwise it would fail as busy and raise failCount.
    init_gpio_handles();
    EXPECT_GT(one.lineFd, 0);
    EXPECT_GT(two.lineFd, 0);
    EXPECT_EQ(one.failCount, 0);
}

class FastReadTest : public LineHandleTest {
protected:
    void SetUp() override {
        LineHandleTest::SetUp();
        board.addChip(4, "1-0020", 16);
        card = &discoveredCard(1, 0, {{2, "DI"}, {0, "DI"}, {5, "DI"}});
        init_gpio_handles();
        ASSERT_GT(card->lineFd, 0);
        // 0xAA is neither 0 nor 1, so a position the read did not write can be recognised
        // afterwards.
        std::memset(levels, 0xAA, sizeof levels);
    }
    // The arguments follow the order of the card's tags, pins 2, 0 and 5, and are raw line levels,
    // before the read inverts them.
    void setLevels(int pin2, int pin0, int pin5) {
        board.setInput(4, 2, pin2);
        board.setInput(4, 0, pin0);
        board.setInput(4, 5, pin5);
    }
    std::vector<int> firstLevels(int count) const { return std::vector<int>(levels, levels + count); }
    InterfaceInfo* card = nullptr;
    uint8_t levels[128];
};

TEST_F(FastReadTest, LevelsAreInvertedInTagOrder) {
    setLevels(0, 1, 0);
    ASSERT_EQ(read_gpio_fast(*card, levels), 0);
    // Raw levels 0, 1, 0 come back as 1, 0, 1. The fourth element must still hold the fill value,
    // since the card has three tags.
    EXPECT_EQ(firstLevels(4), (std::vector<int>{1, 0, 1, 0xAA}));
    setLevels(1, 0, 1);
    ASSERT_EQ(read_gpio_fast(*card, levels), 0);
    EXPECT_EQ(firstLevels(4), (std::vector<int>{0, 1, 0, 0xAA}));
}

// Cards of a partial block, whole blocks and blocks with a tail: every
// position is inverted and nothing after the card's last position is written.
TEST_F(LineHandleTest, FastReadInvertsEveryPositionOfCardsOfAnySize) {
    board.addChip(4, "1-0020", 64);
    for (int lines : {15, 16, 21, 48, 64}) {
        // Each round builds card 1_0 anew with another size, so the previous record has to go
        // first.
        resetTagDatabase();
        InterfaceInfo& card = discoveredCard(1, 0, inputsOnPins(lines));
        init_gpio_handles();
        ASSERT_GT(card.lineFd, 0) << lines;
        std::vector<int> expected;
        for (int pin = 0; pin < lines; ++pin) {
            // Gives runs of three equal levels, 0 0 0 1 1 1, repeating every 6 pins. As 6 does not
            // divide 16, the groups starting at pins 0, 16 and 32 begin at different points of the
            // pattern, and a group copied from its neighbour would not match.
            int level = (pin * 7 / 3) % 2;
            board.setInput(4, pin, level);
            expected.push_back(1 - level);
        }
        // One fill value past the last pin is compared too, which catches a write beyond the
        // card's size: for 15 lines that is index 15.
        expected.push_back(0xAA);
        uint8_t levels[128];
        std::memset(levels, 0xAA, sizeof levels);
        ASSERT_EQ(read_gpio_fast(card, levels), 0) << lines;
        EXPECT_EQ(std::vector<int>(levels, levels + lines + 1), expected) << lines;
        // The next round requests the same pins on the same chip, which would be busy if this
        // handle stayed open.
        release_gpio_handles();
    }
}

TEST_F(FastReadTest, NoHandleFailsWithoutSystemCall) {
    for (int noHandle : {0, -1}) {
        // Works on a copy so that the fixture's record keeps its real descriptor. Both 0, the
        // value before any init, and -1, the value after a failure or release, have to count as no
        // handle.
        InterfaceInfo without = *card;
        without.lineFd = noHandle;
        errno = 1234;  // any system call would overwrite it
        int result = read_gpio_fast(without, levels);
        // Saved at once, because the assertions that follow may change errno themselves.
        int errnoAfter = errno;
        EXPECT_EQ(result, -1) << noHandle;
        EXPECT_EQ(errnoAfter, 1234) << noHandle;
        EXPECT_EQ(firstLevels(3), (std::vector<int>{0xAA, 0xAA, 0xAA})) << noHandle;
    }
}

TEST_F(FastReadTest, LostCardFailsAndLeavesLevels) {
    board.pull(4);
    EXPECT_EQ(read_gpio_fast(*card, levels), -1);
    // The handle opened in SetUp works again once the card is back, so a passing loss needs no new
    // init. Removing the chip, in contrast, makes the same handle fail.
    board.putBack(4);
    EXPECT_EQ(read_gpio_fast(*card, levels), 0);
    // The successful read has overwritten the buffer, so it is filled again before checking that
    // the next failure leaves it alone.
    std::memset(levels, 0xAA, sizeof levels);
    board.removeChip(4);
    EXPECT_EQ(read_gpio_fast(*card, levels), -1);
    EXPECT_EQ(firstLevels(3), (std::vector<int>{0xAA, 0xAA, 0xAA}));
}

class OneShotReadTest : public LineHandleTest {
protected:
    void SetUp() override {
        LineHandleTest::SetUp();
        board.addChip(4, "1-0020", 16);
        board.addChip(5, "1-0021", 16);
    }
    // Runs the read and returns what it wrote on standard error.
    std::string readCapturingStderr(int chip, InterfaceInfo& card, std::map<int, int>& result) {
        // Checks on every use that the one-shot read closes both the chip and the line handle, on
        // failure as well as on success. The map goes out through `result` because the captured
        // text is the return value.
        const int descriptorsBefore = openDescriptors();
        std::string text;
        {
            StderrCapture errors;
            result = gpioget_value_ioctl(chip, card);
            text = errors.text();
        }
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
        return text;
    }
};

TEST_F(OneShotReadTest, ReadsChipFromArgumentAndReleasesLines) {
    InterfaceInfo& card = addInterface(1, 0, {{7, "DI"}, {1, "DI"}});  // gpioChip -1 in the record
    board.setInput(4, 7, 0);
    board.setInput(4, 1, 1);
    std::map<int, int> levels;
    EXPECT_EQ(readCapturingStderr(4, card, levels), "");
    // The result is keyed by pin number, not by tag position, and inverted: pin 7 at level 0 gives
    // 1, and pin 1 at level 1 gives 0.
    EXPECT_EQ(levels, (std::map<int, int>{{1, 0}, {7, 1}}));
    EXPECT_FALSE(board.isRequested(4, 7));
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(OneShotReadTest, UnusableArgumentsOpenNothing) {
    InterfaceInfo& noTags = addInterface(1, 0, {});
    InterfaceInfo& twoTags = addInterface(1, 1, inputsOnPins(2));
    InterfaceInfo& tooMany = addInterface(1, 2, inputsOnPins(65));
    const std::pair<int, InterfaceInfo*> cases[] = {{-1, &twoTags}, {4, &noTags}, {4, &tooMany}};
    for (const auto& [chip, card] : cases) {
        // The made-up entry must be gone afterwards, which shows that a refused read yields an
        // empty map and not leftovers. The empty stderr shows that no open was attempted, as
        // trying chip -1 would have reported an error.
        std::map<int, int> levels{{99, 99}};
        EXPECT_EQ(readCapturingStderr(chip, *card, levels), "") << chip << " " << card->tagCount;
        EXPECT_TRUE(levels.empty());
    }
}

TEST_F(OneShotReadTest, FailuresGiveEmptyMapAndSystemError) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int chip;
        std::string perrorText;
    };
    // The scenes add up, since nothing is undone between cases: the line held on chip 4 stays held
    // until TearDown. The lost card is therefore chip 5, where a busy line cannot mask the
    // input/output error.
    const Case cases[] = {
        {.what = "missing chip",
         .arrange = [] {},
         .chip = 9,
         .perrorText = "gpiochip open failed: No such file or directory\n"},
        {.what = "line held",
         .arrange = [this] { hold(4, {1}); },
         .chip = 4,
         .perrorText = "GPIO_GET_LINEHANDLE_IOCTL failed: Device or resource busy\n"},
        {.what = "card lost",
         .arrange = [this] { board.pull(5); },
         .chip = 5,
         .perrorText = "GPIO_GET_LINEHANDLE_IOCTL failed: Input/output error\n"},
    };
    InterfaceInfo& card = addInterface(1, 0, inputsOnPins(3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        std::map<int, int> levels;
        EXPECT_EQ(readCapturingStderr(c.chip, card, levels), c.perrorText);
        EXPECT_TRUE(levels.empty());
    }
}

}  // namespace
