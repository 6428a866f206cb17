// The input filter read by read, with the stamps of the reads given, so that
// every boundary of debounce and chatter is exact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Config.h"
#include "TagDbFixture.h"
#include "acquisition/InputFilter.h"

namespace {

struct Read {
    int64_t stamp;
    uint8_t level;
};
struct Stored {
    double value;
    uint8_t quality;
    int64_t timestamp;
};

class InputFilterTest : public TagDbTest {
protected:
    // One card C with tags A and B, both inputs.
    void loadWith(const TagFilterSettings& settings) {
        Config config = Config().type("T").card("C", 1, 0).input("A", 0, "C").input("B", 1, "C");
        loadDriverXML(scratch.write("c.xml", config.xml()));
        replaceChangeQueues(tagCountNow());
        g_tagFilters[0] = settings;
        prepareInputFilters();
        writeTagLive(0, TagLiveState{0.0, 0, 0});
        readOnce();
    }
    // The card's first good read, at level 0 at time 0: the tags' initial
    // state, from which the cases go on.
    void readOnce() {
        int64_t accepted = 0;
        for (int index : {0, 1}) filterInputLevel(index, 0, 0, accepted);
    }
    // What the poll pass does with a read of a tag (A unless told): an
    // accepted level is stored with the stamp the filter gives.
    void feed(const Read& read, int index = 0) {
        int64_t accepted = 0;
        if (filterInputLevel(index, read.level, read.stamp, accepted)) store(index, read.level, accepted);
    }
    // A change of the tag to `level` at `stamp`, committed as the poll pass does.
    void store(int index, uint8_t level, int64_t stamp) {
        TagLiveState changed{static_cast<double>(level), 0, stamp};
        commitTagChange(
            index,
            [&] {
                writeTagLive(index, changed);
                return makeChangeRecord(changed);
            },
            [](std::size_t, const ExternTagData&) {});
    }
    void feed(const std::vector<Read>& reads) {
        for (const Read& read : reads) feed(read);
    }
    std::vector<Stored> taken() {
        std::deque<ExternTagData> queue;
        TagLiveState current;
        takeChangeQueue(0, queue, current);
        std::vector<Stored> records;
        for (const ExternTagData& record : queue) records.push_back({record.value, record.quality, record.timestamp});
        return records;
    }
};

void expectRecords(const std::vector<Stored>& got, const std::vector<Stored>& expected, const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].value, expected[i].value) << what << ", record " << i;
        EXPECT_EQ(got[i].quality, expected[i].quality) << what << ", record " << i;
        EXPECT_EQ(got[i].timestamp, expected[i].timestamp) << what << ", record " << i;
    }
}

TEST_F(InputFilterTest, DebounceAcceptsALevelHeldLongEnoughStampedAtItsFirstRead) {
    struct Case {
        const char* what;
        int debounce;
        std::vector<Read> reads;
        std::vector<Stored> records;
    };
    const std::vector<Case> cases = {
        {.what = "off: at the first read", .debounce = 0, .reads = {{5, 1}}, .records = {{1, 0, 5}}},
        {.what = "held 9 of 10 ms", .debounce = 10, .reads = {{0, 1}, {5, 1}, {9, 1}}, .records = {}},
        {.what = "held 10 ms: accepted, stamped at the first read",
         .debounce = 10,
         .reads = {{0, 1}, {5, 1}, {10, 1}},
         .records = {{1, 0, 0}}},
        {.what = "bounce train back to the old level",
         .debounce = 10,
         .reads = {{0, 1}, {3, 0}, {6, 1}, {9, 0}, {30, 0}},
         .records = {}},
        {.what = "bounces restart the candidate",
         .debounce = 10,
         .reads = {{0, 1}, {3, 0}, {6, 1}, {12, 1}, {16, 1}},
         .records = {{1, 0, 6}}},
        {.what = "each direction debounced",
         .debounce = 10,
         .reads = {{0, 1}, {10, 1}, {20, 0}, {25, 1}, {40, 0}, {50, 0}},
         .records = {{1, 0, 0}, {0, 0, 40}}},
        {.what = "wall clock stepped back restarts the candidate",
         .debounce = 10,
         .reads = {{100, 1}, {50, 1}, {59, 1}, {60, 1}},
         .records = {{1, 0, 50}}},
    };
    for (const Case& c : cases) {
        loadWith(TagFilterSettings{c.debounce, 0, 1000});
        feed(c.reads);
        expectRecords(taken(), c.records, c.what);
    }
}

TEST_F(InputFilterTest, ChatterBlocksFreezesAndReleasesAfterAQuietWindow) {
    loadWith(TagFilterSettings{0, 2, 100});
    // The third change within 100 ms is one too many: it is the value the tag freezes at.
    feed({{0, 1}, {10, 0}, {20, 1}});
    expectRecords(taken(), {{1, 0, 0}, {0, 0, 10}, {1, 32, 20}}, "block");
    EXPECT_EQ(heldChatterBits(0), 32);
    EXPECT_TRUE(inputFilterPending(0));

    // Blocked: changes are neither stored nor recorded; each restarts the quiet time.
    feed({{30, 0}, {40, 1}, {60, 0}, {159, 0}});
    expectRecords(taken(), {}, "while blocked");
    EXPECT_EQ(readTagLive(0).value, 1.0);
    EXPECT_EQ(readTagLive(0).quality, 32);

    // 100 ms without a change since the one at 60 releases it at the level read.
    feed({{160, 0}});
    expectRecords(taken(), {{0, 0, 160}}, "release");
    EXPECT_EQ(heldChatterBits(0), 0);
    EXPECT_FALSE(inputFilterPending(0));

    // The count starts afresh after the release.
    feed({{170, 1}, {180, 0}});
    expectRecords(taken(), {{1, 0, 170}, {0, 0, 180}}, "after release");
}

// The edge-driven entries, as an event card's reader calls them: every edge
// in time order, then the read that follows them. The line starts at level 0
// (the fixture's first read); each edge goes to the other level.
struct Step {
    bool read;  // false: an edge at `stamp`; true: a read of `level` at `stamp`
    int64_t stamp;
    uint8_t level = 0;
};
Step edge(int64_t stamp) { return Step{false, stamp}; }
Step readAt(int64_t stamp, uint8_t level) { return Step{true, stamp, level}; }

TEST_F(InputFilterTest, OnEdgesACandidateRunsFromItsEdgeAndEveryEdgeBetweenTwoReadsCounts) {
    struct Case {
        const char* what;
        TagFilterSettings settings;
        std::vector<Step> steps;
        std::vector<Stored> records;
    };
    const std::vector<Case> cases = {
        {.what = "edges at 0, 9, 18, Debounce 20: accepted at the read 20 ms after the last, stamped there",
         .settings = {20, 0, 1000},
         .steps = {edge(0), edge(9), edge(18), readAt(37, 1), readAt(38, 1)},
         .records = {{1, 0, 18}}},
        {.what = "a 50 ms pulse in one read, Debounce 10: two records at its edges",
         .settings = {10, 0, 1000},
         .steps = {edge(0), edge(50), readAt(55, 0), readAt(60, 0)},
         .records = {{1, 0, 0}, {0, 0, 50}}},
        {.what = "a 9 ms pulse, Debounce 10: none",
         .settings = {10, 0, 1000},
         .steps = {edge(0), edge(9), readAt(30, 0)},
         .records = {}},
        {.what = "a level no edge announced: a candidate from the read",
         .settings = {10, 0, 1000},
         .steps = {readAt(5, 1), readAt(14, 1), readAt(15, 1)},
         .records = {{1, 0, 5}}},
        {.what = "an edge the read did not find (a pulse seen as one edge): back at the read, debounced from there",
         .settings = {10, 0, 1000},
         .steps = {edge(0), readAt(30, 0), readAt(45, 0)},
         .records = {{1, 0, 0}, {0, 0, 30}}},
        {.what = "wall clock stepped back restarts the candidate",
         .settings = {10, 0, 1000},
         .steps = {edge(100), readAt(50, 1), readAt(59, 1), readAt(60, 1)},
         .records = {{1, 0, 50}}},
        {.what = "no debounce, ChatterCount 2: the third change blocks at its edge",
         .settings = {0, 2, 100},
         .steps = {edge(0), edge(10), edge(20), readAt(25, 1)},
         .records = {{1, 0, 0}, {0, 0, 10}, {1, 32, 20}}},
        {.what = "blocked: an edge a window after the last releases at the window's end, then counts",
         .settings = {0, 1, 100},
         .steps = {edge(0), edge(10), edge(50), edge(200), readAt(205, 0)},
         .records = {{1, 0, 0}, {0, 32, 10}, {1, 0, 150}, {0, 0, 200}}},
        {.what = "blocked: a read a window after the last edge releases at the read",
         .settings = {0, 1, 100},
         .steps = {edge(0), edge(10), edge(30), readAt(129, 1), readAt(130, 1)},
         .records = {{1, 0, 0}, {0, 32, 10}, {1, 0, 130}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loadWith(c.settings);
        ASSERT_TRUE(inputFilterOnEdges(0));
        for (const Step& step : c.steps) {
            AcceptedLevel accepted;
            bool taken = step.read ? filterInputRead(0, step.level, step.stamp, accepted)
                                   : filterInputEdge(0, step.stamp, accepted);
            if (taken) store(0, accepted.level, accepted.stampMs);
        }
        expectRecords(taken(), c.records, c.what);
    }
}

// At the card's first good read (and again after its removal) edges are no
// changes and the level read is the state, stamped at that read.
TEST_F(InputFilterTest, OnEdgesTheFirstGoodReadIsTheStateAndEarlierEdgesAreNoChanges) {
    loadWith(TagFilterSettings{10, 2, 1000});
    dropInputCandidates(g_Interface.at("1_0"));
    AcceptedLevel accepted;
    EXPECT_FALSE(filterInputEdge(0, 100, accepted));
    ASSERT_TRUE(filterInputRead(0, 1, 105, accepted));
    EXPECT_EQ(accepted.level, 1);
    EXPECT_EQ(accepted.stampMs, 105);
    store(0, accepted.level, accepted.stampMs);
    // Two changes later, not three: that read counted towards no window.
    for (int64_t at : {110, 130}) {
        ASSERT_FALSE(filterInputEdge(0, at, accepted));
        ASSERT_TRUE(filterInputRead(0, at == 110 ? 0 : 1, at + 10, accepted)) << at;
        store(0, accepted.level, accepted.stampMs);
    }
    EXPECT_EQ(heldChatterBits(0), 0);
    expectRecords(taken(), {{1, 0, 105}, {0, 0, 110}, {1, 0, 130}}, "the state, then two changes");
}

TEST_F(InputFilterTest, ChangesSpreadWiderThanTheWindowNeverBlock) {
    loadWith(TagFilterSettings{0, 2, 100});
    feed({{0, 1}, {50, 0}, {100, 1}, {150, 0}, {200, 1}});
    EXPECT_EQ(taken().size(), 5u);
    EXPECT_EQ(heldChatterBits(0), 0);
}

TEST_F(InputFilterTest, DebouncedChangesCountTowardsChatterAtTheirFirstRead) {
    loadWith(TagFilterSettings{10, 1, 100});
    feed({{0, 1}, {10, 1}, {50, 0}, {60, 0}});
    expectRecords(taken(), {{1, 0, 0}, {0, 32, 60}}, "block");
}

TEST_F(InputFilterTest, ReleaseClearsOnlyTheChatterBits) {
    loadWith(TagFilterSettings{0, 1, 100});
    feed({{0, 1}, {10, 0}});
    ASSERT_EQ(heldChatterBits(0), 32);
    // Meanwhile the card was declared removed: its bits stay after the release.
    TagLiveState after;
    ASSERT_TRUE(changeTagQuality(0, 0xFF, 64, after));
    taken();
    feed({{110, 0}});
    expectRecords(taken(), {{0, 64, 110}}, "release on a removed card");
}

// The card's next good read is the tags' initial state: stored at once,
// stamped at that read, never a candidate from before the removal.
TEST_F(InputFilterTest, ARemovedCardDropsItsCandidatesAndItsNextGoodReadIsTheInitialState) {
    loadWith(TagFilterSettings{10, 0, 1000});
    feed({{0, 1}, {5, 1}});
    ASSERT_TRUE(inputFilterPending(0));
    dropInputCandidates(g_Interface.at("1_0"));
    EXPECT_TRUE(inputFilterPending(0)) << "waits for the card's next good read";
    feed({{12, 1}});
    expectRecords(taken(), {{1, 0, 12}}, "the read at 12, at once");
    EXPECT_FALSE(inputFilterPending(0));
    feed({{20, 0}, {29, 0}});
    expectRecords(taken(), {}, "the next change is debounced again");
    feed({{30, 0}});
    expectRecords(taken(), {{0, 0, 20}}, "accepted");
}

// The poll pass looks no further than the stored value of a card's unchanged
// inputs while the card has no pending tag: the card must count as pending as
// long as any one of its tags is.
TEST_F(InputFilterTest, ACardIsPendingWhileAnyOfItsTagsIs) {
    loadWith(TagFilterSettings{10, 0, 1000});
    g_tagFilters[1] = TagFilterSettings{20, 0, 1000};
    prepareInputFilters();
    readOnce();
    const InterfaceInfo& card = g_Interface.at("1_0");
    EXPECT_FALSE(inputFilterPendingOnCard(card));
    feed({0, 1}, 0);
    feed({0, 1}, 1);
    EXPECT_TRUE(inputFilterPendingOnCard(card));
    feed({10, 1}, 0);  // A accepted; B waits on
    EXPECT_FALSE(inputFilterPending(0));
    EXPECT_TRUE(inputFilterPendingOnCard(card));
    feed({20, 1}, 1);
    EXPECT_FALSE(inputFilterPendingOnCard(card)) << "both accepted";
    feed({30, 0}, 0);
    feed({30, 0}, 1);
    feed({31, 1}, 0);  // A bounced back
    EXPECT_TRUE(inputFilterPendingOnCard(card)) << "B's candidate";
    dropInputCandidates(card);
    EXPECT_TRUE(inputFilterPendingOnCard(card)) << "candidates dropped, both wait for the next good read";
    feed({40, 0}, 0);
    EXPECT_TRUE(inputFilterPendingOnCard(card)) << "B waits for it still";
    feed({40, 0}, 1);
    EXPECT_FALSE(inputFilterPendingOnCard(card)) << "both read";
    prepareInputFilters();
    EXPECT_TRUE(inputFilterPendingOnCard(card)) << "a new start";
    readOnce();
    EXPECT_FALSE(inputFilterPendingOnCard(card)) << "read once";
}

// State belongs to the load it was made for: a new load without a new start
// finds no block and no candidate of the old tags.
TEST_F(InputFilterTest, StateOfAnEarlierLoadIsNeverTakenForTheNext) {
    loadWith(TagFilterSettings{10, 1, 100});
    feed({{0, 1}, {10, 1}, {20, 0}, {30, 0}});
    ASSERT_EQ(heldChatterBits(0), 32);
    loadDriverXML(scratch.write("c.xml",
                                "<Options><settings><interface Name=\"C\" I2CBus=\"1\" ID=\"0\"/>"
                                "</settings><Tags><Tag Name=\"A\" Type=\"DI\" Pin=\"0\" interface=\"C\"/>"
                                "</Tags></Options>"));
    EXPECT_EQ(heldChatterBits(0), 0);
    int64_t accepted = 0;
    EXPECT_TRUE(filterInputLevel(0, 1, 40, accepted));  // unfiltered: the value loaded is 0
    EXPECT_FALSE(inputFilterPending(0));
}

}  // namespace
