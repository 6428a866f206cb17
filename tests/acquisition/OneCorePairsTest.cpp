// Every pair of the operations that meet on a tag — the runtime's reads, takes
// and output writes, the scan thread's poll and health passes — run on one CPU
// under SCHED_FIFO, in each order of priority: the higher one preempts the
// lower one anywhere, and both must go on making progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <tuple>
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

    // Every state the watched tag was given, and every state a reader got back
    // from it. Each is appended by whichever side runs, lock-free, and compared
    // once both have stopped: a reader's triple that no writer ever stored is a
    // mix of two states.
    struct Triples {
        explicit Triples(std::size_t capacity) : entries(capacity) {}
        // A side that finds what it added last adds nothing: a reader makes
        // millions of steps, but sees only as many states as were stored. Kept
        // by history id, not address: a later test's history may reuse one.
        void add(const ExternTagData& record) {
            thread_local uint64_t lastOwner = 0;
            thread_local ExternTagData last{};
            if (lastOwner == id && sameState(last, record)) return;
            lastOwner = id;
            last = record;
            std::size_t at = count.fetch_add(1);
            if (at < entries.size()) entries[at] = {record.value, record.quality, record.timestamp};
        }
        static bool sameState(const ExternTagData& a, const ExternTagData& b) {
            return a.value == b.value && a.quality == b.quality && a.timestamp == b.timestamp;
        }
        std::size_t size() const { return std::min(count.load(), entries.size()); }
        std::vector<TagLiveState> entries;
        std::atomic<std::size_t> count{0};
        const uint64_t id = nextId.fetch_add(1) + 1;
        static inline std::atomic<uint64_t> nextId{0};
    };

    // The writer of a pair stores the watched tag's state after its own step.
    // Only one side of a pair with a reader writes, and each step stores at
    // most one state there (one change per pass, one quality change per
    // probe), so this history holds every state a reader could find.
    void noteStored(int watched) { stored.add(makeChangeRecord(readTagLive(watched))); }

    // The readers' triples that no writer stored.
    std::vector<std::string> unstoredReads() const {
        auto key = [](const TagLiveState& state) { return std::tuple(state.value, state.quality, state.timestamp); };
        std::set<std::tuple<double, uint8_t, int64_t>> known;
        for (std::size_t at = 0; at < stored.size(); ++at) known.insert(key(stored.entries[at]));
        std::vector<std::string> unknown;
        for (std::size_t at = 0; at < read.size(); ++at) {
            const TagLiveState& state = read.entries[at];
            if (known.count(key(state))) continue;
            unknown.push_back(std::to_string(state.value) + "/" + std::to_string(state.quality) + "/" +
                              std::to_string(state.timestamp));
        }
        return unknown;
    }

    using BoardDriverTest::board;
    using BoardDriverTest::driver;
    PolledCards cards;
    uint8_t levels[kMaxTagsPerInterface]{};
    std::vector<ExternTagData> taken;
    // A pair stores some ten thousand states; a history that overflowed is
    // reported rather than checked in part.
    Triples stored{1 << 18};
    Triples read{1 << 18};
};

void readOne(OneCorePairsTest& test, long, int watched) {
    ExternTagData record{};
    if (test.driver.readTag(watched, &record) == 0) test.read.add(record);
}

void takeQueue(OneCorePairsTest& test, long, int watched) {
    test.driver.readTagBuffer(watched, test.taken);
    for (const ExternTagData& record : test.taken) test.read.add(record);
}

// Each output write stores a value of its own, with the level of its step's
// parity in the integer part (what the line is driven to), so a value from
// nowhere shows.
double outputValue(long step) { return static_cast<double>(step & 1) + static_cast<double>(step + 1) * 1e-6; }

void writeRecord(OneCorePairsTest& test, long step, int watched) {
    ExternTagData record{};
    record.value = outputValue(step);
    test.driver.writeTag(kOutputTag, &record);
    test.noteStored(watched);
}

void writeValue(OneCorePairsTest& test, long step, int watched) {
    DigitalInputOutput_TagWrite(kOutputTag, outputValue(step));
    test.noteStored(watched);
}

// The scan thread's passes stamp a change with the clock's millisecond. Each
// pass begins in a millisecond of its own, so no two states it stores share a
// timestamp and a mix of two is never a state that was stored.
void awaitNextMillisecond() {
    int64_t now = pbsgetTime();
    while (pbsgetTime() == now) {
        timespec pause{0, 100 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The input's line changes before every pass, so every pass stores a change.
void poll(OneCorePairsTest& test, long step, int watched) {
    awaitNextMillisecond();
    test.board.setInput(kInputChip, 0, static_cast<int>(step & 1));
    pollPass(test.cards, test.levels);
    test.noteStored(watched);
}

// The card is pulled for four probes (removed at the fourth) and answers at
// the fifth (back), so the tags' qualities keep changing.
void probe(OneCorePairsTest& test, long step, int watched) {
    awaitNextMillisecond();
    if (step % 5 == 0) test.board.pull(kInputChip);
    if (step % 5 == 4) test.board.putBack(kInputChip);
    healthPass();
    test.noteStored(watched);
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
    noteStored(watched);
    OneCorePairResult result = runOnOneCore([&] { pair.high->step(*this, highStep++, watched); },
                                            [&] { pair.low->step(*this, lowStep++, watched); }, steps);
    ASSERT_FALSE(result.refusalIsFailure) << result.why << ", where this machine grants it";
    if (!result.permitted) GTEST_SKIP() << result.why;
    EXPECT_GE(result.highSteps, steps);
    EXPECT_GE(result.lowSteps, steps);
    ASSERT_LE(stored.count.load(), stored.entries.size()) << "the history of stored states overflowed";
    ASSERT_LE(read.count.load(), read.entries.size()) << "the history of read states overflowed";
    std::vector<std::string> unstored = unstoredReads();
    EXPECT_TRUE(unstored.empty()) << unstored.size() << " of " << read.size()
                                  << " reads (value/quality/timestamp) were never stored, first: "
                                  << (unstored.empty() ? std::string() : unstored.front());
}

INSTANTIATE_TEST_SUITE_P(Pairs, OneCorePairsTest, ::testing::ValuesIn(allPairs()),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                             return std::string(info.param.high->name) + "_above_" + info.param.low->name;
                         });

}  // namespace
