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

// Every whole triple the writers below store carries its value in the other
// two fields, and each single-field write after one marks its own field, so a
// mix of any two stored states is seen at once.
TagLiveState tripleFor(long k) { return TagLiveState{static_cast<double>(k), static_cast<uint8_t>(k & 0x7F), k * 10}; }
constexpr double kStoredValueMark = 0.5;  // added to the value by a value store
constexpr uint8_t kQualityMark = 0x80;    // set in the quality by a quality change
int64_t clockAtStart = 0;                 // a quality change stamps the clock's time

bool isWhole(const TagLiveState& state) {
    auto k = static_cast<long>(state.value);
    return state.value == static_cast<double>(k) && state.quality == static_cast<uint8_t>(k & 0x7F) &&
           state.timestamp == k * 10;
}

// A whole triple, or one followed by a value store (marked value, the whole
// triple's quality and time) or by a quality change (the whole triple's value,
// marked quality, the clock's time).
bool isStored(const TagLiveState& state) {
    auto k = static_cast<long>(state.value);
    bool valueStored = state.value == static_cast<double>(k) + kStoredValueMark &&
                       state.quality == static_cast<uint8_t>(k & 0x7F) && state.timestamp == k * 10;
    bool qualityChanged = state.value == static_cast<double>(k) &&
                          state.quality == static_cast<uint8_t>((k & 0x7F) | kQualityMark) &&
                          state.timestamp >= clockAtStart;
    return isWhole(state) || valueStored || qualityChanged;
}

std::atomic<long> torn{0};
std::atomic<long> lost{0};
std::atomic<long> written{0};

void check(const TagLiveState& state) {
    if (!isStored(state)) torn.fetch_add(1);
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

// The single-field writers, each after a whole triple: a reader in between
// sees either, and the single-field write must build its triple from the
// newest state.
void storeValueAfterWhole() {
    long k = written.fetch_add(1) + 1;
    writeTagLive(kTag, tripleFor(k));
    writeTagValue(kTag, static_cast<double>(k) + kStoredValueMark);
}

void changeQualityAfterWhole() {
    long k = written.fetch_add(1) + 1;
    writeTagLive(kTag, tripleFor(k));
    TagLiveState after{};
    changeTagQuality(kTag, 0x7F, kQualityMark, after);
}

void readLive() { check(readTagLive(kTag)); }

void takeQueue() {
    std::deque<ExternTagData> taken;
    TagLiveState current{};
    takeChangeQueue(kTag, taken, current);
    check(current);
    for (const ExternTagData& record : taken) check(TagLiveState{record.value, record.quality, record.timestamp});
}

// Two single-field writers against each other: each is the only writer of its
// field, so before and after its own write it must find that field as it left
// it, whatever the other did meanwhile; a write built from a stale state would
// have undone it.
double lastValue = 0.0;  // each of these is kept by its own writer's thread
uint8_t lastQuality = 0;

void storeValue() {
    if (readTagLive(kTag).value != lastValue) lost.fetch_add(1);
    lastValue = static_cast<double>(written.fetch_add(1));
    writeTagValue(kTag, lastValue);
    if (readTagLive(kTag).value != lastValue) lost.fetch_add(1);
}

void toggleQuality() {
    if (readTagLive(kTag).quality != lastQuality) lost.fetch_add(1);
    TagLiveState after{};
    if (changeTagQuality(kTag, 0xFE, static_cast<uint8_t>(written.load() & 1), after)) lastQuality = after.quality;
    if (readTagLive(kTag).quality != lastQuality) lost.fetch_add(1);
}

struct OneCoreCase {
    const char* name;
    void (*high)();
    void (*low)();
    bool readsTriples;  // one side reads: every triple it finds must be one stored
};

void PrintTo(const OneCoreCase& pair, std::ostream* out) { *out << pair.name; }

const OneCoreCase kCases[] = {
    {.name = "ReaderAboveWriter", .high = readLive, .low = writeLive, .readsTriples = true},
    {.name = "WriterAboveReader", .high = writeLive, .low = readLive, .readsTriples = true},
    {.name = "TakeAboveCommit", .high = takeQueue, .low = commitChange, .readsTriples = true},
    {.name = "CommitAboveTake", .high = commitChange, .low = takeQueue, .readsTriples = true},
    {.name = "ReaderAboveValueStore", .high = readLive, .low = storeValueAfterWhole, .readsTriples = true},
    {.name = "ValueStoreAboveReader", .high = storeValueAfterWhole, .low = readLive, .readsTriples = true},
    {.name = "ReaderAboveQualityChange", .high = readLive, .low = changeQualityAfterWhole, .readsTriples = true},
    {.name = "QualityChangeAboveReader", .high = changeQualityAfterWhole, .low = readLive, .readsTriples = true},
    {.name = "ValueStoreAboveQualityChange", .high = storeValue, .low = toggleQuality, .readsTriples = false},
    {.name = "QualityChangeAboveValueStore", .high = toggleQuality, .low = storeValue, .readsTriples = false},
};

class LiveStateOneCoreTest : public TagDbTest, public ::testing::WithParamInterface<OneCoreCase> {
protected:
    void SetUp() override {
        TagDbTest::SetUp();
        replaceChangeQueues(1);
        setTagCount(1);
        written = 0;
        torn = 0;
        lost = 0;
        lastValue = tripleFor(0).value;
        lastQuality = tripleFor(0).quality;
        clockAtStart = pbsgetTime();
        writeTagLive(kTag, tripleFor(0));
    }
};

TEST_P(LiveStateOneCoreTest, BothMakeProgressAndNoTripleIsTorn) {
    const OneCoreCase& pair = GetParam();
    OneCorePairResult result = runOnOneCore(pair.high, pair.low, kSteps);
    ASSERT_FALSE(result.refusalIsFailure) << result.why << ", where this machine grants it";
    if (!result.permitted) GTEST_SKIP() << result.why;
    EXPECT_GE(result.highSteps, kSteps);
    EXPECT_GE(result.lowSteps, kSteps);
    if (pair.readsTriples) {
        EXPECT_EQ(torn.load(), 0);
        EXPECT_TRUE(isStored(readTagLive(kTag)));
    } else {
        EXPECT_EQ(lost.load(), 0);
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
