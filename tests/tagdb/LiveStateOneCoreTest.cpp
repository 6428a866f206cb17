// A tag's live state between a real-time thread and a lower one on one CPU,
// each order of priority: the higher thread preempts the lower one inside its
// update, and neither may be held up for good nor see a torn triple.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "OneCorePair.h"
#include "TagDbFixture.h"

namespace {

constexpr int kTag = 0;
constexpr long kSteps = 5000;

// Every triple the writers below store carries its value in the other two
// fields, so a mix of two writes is seen at once.
TagLiveState tripleFor(long k) { return TagLiveState{static_cast<double>(k), static_cast<uint8_t>(k & 0xFF), k * 10}; }

bool isWhole(const TagLiveState& state) {
    auto k = static_cast<long>(state.value);
    return state.quality == static_cast<uint8_t>(k & 0xFF) && state.timestamp == k * 10;
}

std::atomic<long> torn{0};
std::atomic<long> written{0};

void check(const TagLiveState& state) {
    if (!isWhole(state)) torn.fetch_add(1);
}

void writeLive() { writeTagLive(kTag, tripleFor(written.fetch_add(1) + 1)); }

void commitChange() {
    long k = written.fetch_add(1) + 1;
    commitTagChange(
        kTag,
        [&] {
            writeTagLive(kTag, tripleFor(k));
            return makeChangeRecord(tripleFor(k));
        },
        [](std::size_t, const ExternTagData&) {});
}

void readLive() { check(readTagLive(kTag)); }

void takeQueue() {
    std::deque<ExternTagData> taken;
    TagLiveState current{};
    takeChangeQueue(kTag, taken, current);
    check(current);
    for (const ExternTagData& record : taken) check(TagLiveState{record.value, record.quality, record.timestamp});
}

void storeValue() { writeTagValue(kTag, static_cast<double>(written.fetch_add(1))); }

void toggleQuality() {
    TagLiveState after{};
    changeTagQuality(kTag, 0xFE, static_cast<uint8_t>(written.load() & 1), after);
}

struct OneCoreCase {
    const char* name;
    void (*high)();
    void (*low)();
    bool triplesAreWhole;  // only the writers of whole triples make torn reads visible
};

void PrintTo(const OneCoreCase& pair, std::ostream* out) { *out << pair.name; }

const OneCoreCase kCases[] = {
    {.name = "ReaderAboveWriter", .high = readLive, .low = writeLive, .triplesAreWhole = true},
    {.name = "WriterAboveReader", .high = writeLive, .low = readLive, .triplesAreWhole = true},
    {.name = "TakeAboveCommit", .high = takeQueue, .low = commitChange, .triplesAreWhole = true},
    {.name = "CommitAboveTake", .high = commitChange, .low = takeQueue, .triplesAreWhole = true},
    {.name = "ValueStoreAboveQualityChange", .high = storeValue, .low = toggleQuality, .triplesAreWhole = false},
    {.name = "QualityChangeAboveValueStore", .high = toggleQuality, .low = storeValue, .triplesAreWhole = false},
};

class LiveStateOneCoreTest : public TagDbTest, public ::testing::WithParamInterface<OneCoreCase> {
protected:
    void SetUp() override {
        TagDbTest::SetUp();
        replaceChangeQueues(1);
        setTagCount(1);
        written = 0;
        torn = 0;
        writeTagLive(kTag, tripleFor(0));
    }
};

TEST_P(LiveStateOneCoreTest, BothMakeProgressAndNoTripleIsTorn) {
    const OneCoreCase& pair = GetParam();
    OneCorePairResult result = runOnOneCore(pair.high, pair.low, kSteps);
    if (!result.permitted) GTEST_SKIP() << result.why;
    EXPECT_GE(result.highSteps, kSteps);
    EXPECT_GE(result.lowSteps, kSteps);
    if (pair.triplesAreWhole) {
        EXPECT_EQ(torn.load(), 0);
        EXPECT_TRUE(isWhole(readTagLive(kTag)));
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, LiveStateOneCoreTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OneCoreCase>& info) {
                             return std::string(info.param.name);
                         });

// The newest write is what every later read sees, and a value store keeps the
// quality and timestamp that another writer set just before it.
TEST_F(TagDbTest, LiveStateKeepsTheNewestWriteOfEachField) {
    setTagCount(1);
    for (long k = 1; k <= 9; ++k) writeTagLive(kTag, tripleFor(k));
    EXPECT_TRUE(isWhole(readTagLive(kTag)));
    EXPECT_EQ(readTagLive(kTag).value, 9.0);
    writeTagValue(kTag, 1.0);
    TagLiveState after{};
    ASSERT_TRUE(changeTagQuality(kTag, 0x00, 0x40, after));
    writeTagValue(kTag, 0.0);
    TagLiveState now = readTagLive(kTag);
    EXPECT_EQ(now.value, 0.0);
    EXPECT_EQ(now.quality, 0x40);
    EXPECT_EQ(now.timestamp, after.timestamp);
    EXPECT_EQ(readTagValue(kTag), 0.0);
}

}  // namespace
