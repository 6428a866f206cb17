// Every pair of the operations that meet on a tag — the runtime's reads, takes
// and output writes, the scan thread's poll and health passes — run on one CPU
// under SCHED_FIFO, in each order of priority: the higher one preempts the
// lower one anywhere, and both must go on making progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BoardDriverFixture.h"
#include "OneCorePair.h"
#include "acquisition/ScanInternal.h"
#include "gpio/Gpio.h"

namespace {

constexpr int kInputTag = tags::In0;     // 1-0020 (chip 4) line 0
constexpr int kOutputTag = tags::Relay;  // on-board chip 0 line 5
constexpr int kInputChip = 4;

class OneCorePairsTest;

struct Operation {
    const char* name;
    bool writesOutputs;  // the readers then watch the output tag
    bool scanThread;     // the poll and health passes share one thread: never a pair
    bool spawnsTool;     // each step starts gpioset: fewer steps
    void (*step)(OneCorePairsTest& test, long step, int watched);
};

struct PairCase {
    const Operation* high;
    const Operation* low;
};

void PrintTo(const PairCase& pair, std::ostream* out) { *out << pair.high->name << " above " << pair.low->name; }

class OneCorePairsTest : public BoardDriverTest, public ::testing::WithParamInterface<PairCase> {
public:
    void SetUp() override {
        BoardDriverTest::SetUp();
        g_filename = scratch.write("config.xml", boardConfig().xml());
        loadDriverXML(g_filename);
        replaceChangeQueues(tagCountNow());
        gpio_detect();
        init_gpio_handles();
        cards = polledCards();
    }
    void TearDown() override {
        release_gpio_handles();
        BoardDriverTest::TearDown();
    }

    // Values are levels and qualities are good or not-read/removed: anything
    // else is a mix of two states.
    void check(const ExternTagData& record) {
        if ((record.value != 0.0 && record.value != 1.0) || (record.quality != 0 && record.quality != 64))
            implausible.fetch_add(1);
    }

    using BoardDriverTest::board;
    using BoardDriverTest::driver;
    PolledCards cards;
    uint8_t levels[kMaxTagsPerInterface]{};
    std::vector<ExternTagData> taken;
    std::atomic<long> implausible{0};
};

void readOne(OneCorePairsTest& test, long, int watched) {
    ExternTagData record{};
    if (test.driver.readTag(watched, &record) == 0) test.check(record);
}

void takeQueue(OneCorePairsTest& test, long, int watched) {
    test.driver.readTagBuffer(watched, test.taken);
    for (const ExternTagData& record : test.taken) test.check(record);
}

void writeRecord(OneCorePairsTest& test, long step, int) {
    ExternTagData record{};
    record.value = static_cast<double>(step & 1);
    test.driver.writeTag(kOutputTag, &record);
}

void writeValue(OneCorePairsTest&, long step, int) {
    DigitalInputOutput_TagWrite(kOutputTag, static_cast<double>(step & 1));
}

// The input's line changes before every pass, so every pass stores a change.
void poll(OneCorePairsTest& test, long step, int) {
    test.board.setInput(kInputChip, 0, static_cast<int>(step & 1));
    pollPass(test.cards, test.levels);
}

// The card is pulled for four probes (removed at the fourth) and answers at
// the fifth (back), so the tags' qualities keep changing.
void probe(OneCorePairsTest& test, long step, int) {
    if (step % 5 == 0) test.board.pull(kInputChip);
    if (step % 5 == 4) test.board.putBack(kInputChip);
    healthPass();
}

const Operation kOperations[] = {
    {.name = "readTag", .writesOutputs = false, .scanThread = false, .spawnsTool = false, .step = readOne},
    {.name = "readTagBuffer", .writesOutputs = false, .scanThread = false, .spawnsTool = false, .step = takeQueue},
    {.name = "writeTag", .writesOutputs = true, .scanThread = false, .spawnsTool = true, .step = writeRecord},
    {.name = "TagWrite", .writesOutputs = true, .scanThread = false, .spawnsTool = true, .step = writeValue},
    {.name = "pollPass", .writesOutputs = false, .scanThread = true, .spawnsTool = false, .step = poll},
    {.name = "healthPass", .writesOutputs = false, .scanThread = true, .spawnsTool = false, .step = probe},
};

std::vector<PairCase> allPairs() {
    std::vector<PairCase> pairs;
    for (const Operation& high : kOperations)
        for (const Operation& low : kOperations)
            if (&high != &low && !(high.scanThread && low.scanThread)) pairs.push_back({&high, &low});
    return pairs;
}

TEST_P(OneCorePairsTest, BothSidesProgress) {
    const PairCase& pair = GetParam();
    int watched = pair.high->writesOutputs || pair.low->writesOutputs ? kOutputTag : kInputTag;
    long steps = pair.high->spawnsTool || pair.low->spawnsTool ? 30 : 300;
    long highStep = 0, lowStep = 0;
    OneCorePairResult result = runOnOneCore([&] { pair.high->step(*this, highStep++, watched); },
                                            [&] { pair.low->step(*this, lowStep++, watched); }, steps);
    if (!result.permitted) GTEST_SKIP() << result.why;
    EXPECT_GE(result.highSteps, steps);
    EXPECT_GE(result.lowSteps, steps);
    EXPECT_EQ(implausible.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pairs, OneCorePairsTest, ::testing::ValuesIn(allPairs()),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                             return std::string(info.param.high->name) + "_above_" + info.param.low->name;
                         });

}  // namespace
