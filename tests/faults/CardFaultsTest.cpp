// Cards that stop answering, refuse their lines or cannot be opened, while the
// driver runs and before it starts.
#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "FaultFixture.h"

namespace {

class CardFaultTest : public FaultTest {};

// Each round: a change while the card answers, the card pulled, in every other
// round a change while it is away, the card back. Every record must arrive,
// once and in order, and the removal and return must be reported each time.
TEST_F(CardFaultTest, PulledMidRunAndPutBackRepeatedly) {
    startSettled();
    news(tags::In0);
    news(tags::In1);
    constexpr int kRounds = 4;
    const int pullErrors[kRounds] = {EIO, EREMOTEIO, EIO, ENODEV};
    int value = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        value = 1 - value;
        ASSERT_TRUE(setTagInput(kIn0, value));
        board.pull(4, pullErrors[round]);
        ASSERT_TRUE(log.waitFor("[DI_CARD_REMOVED] I2CBus=1 ID=0", round + 1));
        const bool changedWhileAway = round % 2 == 1;
        if (changedWhileAway) board.setInput(4, 0, value ? 1 : 0);  // the tag's value flips
        const int before = value;
        if (changedWhileAway) value = 1 - value;
        board.putBack(4);
        ASSERT_TRUE(log.waitFor("[DI_CARD_RECOVERED] I2CBus=1 ID=0", round + 1));
        ASSERT_TRUE(eventually([&] { return read(tags::In0).quality == 0 && read(tags::In0).value == value; }));

        std::vector<ExternTagData> records = news(tags::In0);
        ASSERT_GE(records.size(), 3u);
        EXPECT_EQ(records[0].value, before);  // the change while it answered
        EXPECT_EQ(records[0].quality, 0);
        EXPECT_EQ(records[1].value, before);  // the removal marks it bad
        EXPECT_EQ(records[1].quality, 64);
        // Back: the first good read records a change at once; the first good
        // probe makes the tag good. Which of the two comes first depends on
        // where in the cycle the card came back, but the last record is the
        // tag's state and nothing is recorded twice.
        EXPECT_EQ(records.back().value, value);
        EXPECT_EQ(records.back().quality, 0);
        EXPECT_LE(records.size(), changedWhileAway ? 4u : 3u);
        if (records.size() == 4) {
            EXPECT_EQ(records[2].value, before);
            EXPECT_EQ(records[2].quality, 0);
        }
        for (size_t i = 1; i < records.size(); ++i) EXPECT_LE(records[i - 1].timestamp, records[i].timestamp);

        // The recovery message comes before the probe has made the card's tags good.
        ASSERT_TRUE(eventually([&] { return read(tags::In1).quality == 0; }));
        // The health change is logged after the probe has made the tags good.
        ASSERT_TRUE(
            log.waitFor("[HEALTH CHANGE] Interface=1_0 Chip=4 I2CBus=1 ID=0 | Healthy=1 FailCount=0", round + 1));
        std::vector<ExternTagData> untouched = news(tags::In1);  // the same card, no level change
        ASSERT_EQ(untouched.size(), 2u);
        EXPECT_EQ(untouched[0].quality, 64);
        EXPECT_EQ(untouched[1].quality, 0);
    }
    EXPECT_EQ(log.count("[DI_CARD_REMOVED] I2CBus=1 ID=0"), static_cast<size_t>(kRounds));
    EXPECT_EQ(log.count("[HEALTH CHANGE] Interface=1_0 Chip=4 I2CBus=1 ID=0 | Healthy=0 FailCount=4"),
              static_cast<size_t>(kRounds));
    EXPECT_EQ(log.count("[HEALTH CHANGE] Interface=1_0 Chip=4 I2CBus=1 ID=0 | Healthy=1 FailCount=0"),
              static_cast<size_t>(kRounds));
    EXPECT_TRUE(log.has(LEVEL_ERROR, "[DI_CARD_REMOVED] I2CBus=1 ID=0"));
    EXPECT_TRUE(log.has(LEVEL_INFO, "[DI_CARD_RECOVERED] I2CBus=1 ID=0"));
    EXPECT_EQ(log.count("[DI_CARD_REMOVED] I2CBus=1 ID=1"), 0u);
    expectAcquires(kIn0);
    expectAcquires(kCard2);
}

// A process that holds lines of a chip, through the board, until it is released.
class LineHolder {
public:
    LineHolder(int chip, std::initializer_list<int> lines) {
        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            char ok = requestLines(chip, lines) ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        held_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~LineHolder() { release(); }
    bool held() const { return held_; }
    void release() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    static bool requestLines(int chip, std::initializer_list<int> lines) {
        std::string path = "/dev/gpiochip" + std::to_string(chip);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        gpiohandle_request request{};
        for (int line : lines) request.lineoffsets[request.lines++] = static_cast<uint32_t>(line);
        request.flags = GPIOHANDLE_REQUEST_INPUT;
        std::strcpy(request.consumer_label, "other");
        return ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &request) == 0;
    }
    pid_t pid_ = -1;
    bool held_ = false;
};

// A card whose handle cannot be had at start: reported once, its tags keep the
// default quality and never count as a removal, the other cards run on, and a
// restart after the fault is gone gets the card back.
struct FaultContext {
    vboard::TestBoard& board;
    ToolScripts& tools;
    std::unique_ptr<LineHolder>& holder;
};

struct StartFault {
    const char* name;
    std::function<void(FaultContext&)> inject;
    std::function<void(FaultContext&)> heal;
    const char* systemError;  // perror on standard error
    const char* logged;       // error message
};

// Test names and failure messages show the case by its name.
void PrintTo(const StartFault& fault, std::ostream* out) { *out << fault.name; }

const StartFault kStartFaults[] = {
    {.name = "pulled",
     .inject = [](FaultContext& at) { at.board.pull(4); },
     .heal = [](FaultContext& at) { at.board.putBack(4); },
     .systemError = "[GPIO_INIT] ioctl failed: Input/output error\n",
     .logged = "[GPIO_INIT] IOCTL FAILED for /dev/gpiochip4 → DI card not responding or pins invalid"},
    {.name = "not answering on the bus",
     .inject = [](FaultContext& at) { at.board.pull(4, EREMOTEIO); },
     .heal = [](FaultContext& at) { at.board.putBack(4); },
     .systemError = "[GPIO_INIT] ioctl failed: Remote I/O error\n",
     .logged = "[GPIO_INIT] IOCTL FAILED for /dev/gpiochip4 → DI card not responding or pins invalid"},
    // The board's gpiodetect fails as a whole on a chip it cannot open, as the
    // real one does; a listing stands in so that the driver gets to the open.
    {.name = "device denied",
     .inject =
         [](FaultContext& at) {
             at.tools.printing("gpiodetect", standardListing());
             at.board.deny(4);
         },
     .heal = [](FaultContext& at) { at.board.deny(4, false); },
     .systemError = "[GPIO_INIT] open failed: Permission denied\n",
     .logged = "[GPIO_INIT] FAILED to open /dev/gpiochip4 → DI card may be missing"},
    {.name = "line held by another process",
     .inject =
         [](FaultContext& at) {
             at.holder = std::make_unique<LineHolder>(4, std::initializer_list<int>{0});
             ASSERT_TRUE(at.holder->held());
             ASSERT_EQ(at.board.consumer(4, 0), "other");
         },
     .heal = [](FaultContext& at) { at.holder.reset(); },
     .systemError = "[GPIO_INIT] ioctl failed: Device or resource busy\n",
     .logged = "[GPIO_INIT] IOCTL FAILED for /dev/gpiochip4 → DI card not responding or pins invalid"},
};

class StartFaultTest : public FaultTest, public ::testing::WithParamInterface<StartFault> {
protected:
    std::unique_ptr<LineHolder> holder;
    FaultContext context{board, tools, holder};
};

TEST_P(StartFaultTest, CardIsReportedAndTheRestRunsOn) {
    const StartFault& fault = GetParam();
    fault.inject(context);
    if (HasFatalFailure()) return;
    StderrCapture systemErrors;
    start(config);
    ASSERT_TRUE(settled(tags::Card2));
    ASSERT_TRUE(log.waitFor(fault.logged));
    EXPECT_NE(systemErrors.text().find(fault.systemError), std::string::npos) << systemErrors.text();
    EXPECT_TRUE(log.has(LEVEL_ERROR, fault.logged));
    EXPECT_EQ(log.count(fault.logged), 1u);
    expectAcquires(kCard2);

    // Four health passes at least: the other card goes and comes back.
    board.pull(5);
    ASSERT_TRUE(log.waitFor("[DI_CARD_REMOVED] I2CBus=1 ID=1"));
    board.putBack(5);
    ASSERT_TRUE(log.waitFor("[DI_CARD_RECOVERED] I2CBus=1 ID=1"));
    EXPECT_EQ(log.count("[DI_CARD_REMOVED] I2CBus=1 ID=0"), 0u);
    EXPECT_EQ(log.count("[DI_CARD_RECOVERED] I2CBus=1 ID=0"), 0u);
    EXPECT_EQ(read(tags::In0).quality, 64);
    EXPECT_EQ(read(tags::In1).quality, 64);
    EXPECT_EQ(driver->status(), "Running");

    fault.heal(context);
    tools.printing("gpiodetect", standardListing());
    restart(config);
    ASSERT_TRUE(settled(tags::In0));
    EXPECT_EQ(board.consumer(4, 0), "dido");
    expectAcquires(kIn0);
    expectAcquires(kCard2);
}

INSTANTIATE_TEST_SUITE_P(Faults, StartFaultTest, ::testing::ValuesIn(kStartFaults),
                         [](const ::testing::TestParamInfo<StartFault>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
