// Debounce and chatter attributes as the loader resolves them, per tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "TagDbFixture.h"
#include "tagdb/FilterTable.h"

namespace {

// Two cards and a tag of each kind; the attribute texts go where each case puts them.
std::string filterConfig(const std::string& drv, const std::string& card1, const std::string& tag0,
                         const std::string& others = "") {
    // Tags keep the order of this text in the filter table: In0 is index 0, In1 is 1, Other is 2,
    // Out is 3 and Side is 4. The cases below rely on these numbers, so a tag inserted in the
    // middle shifts them. Each argument is pasted into its element as it stands and must be
    // complete attribute text; an empty string leaves the attributes absent. `others` goes on both
    // Out and Side.
    return "<Options><Drv LogLevel=\"2\" type=\"T\" DefaultQuality=\"64\" " + drv +
           "/><settings>"
           "<interface Name=\"C1\" I2CBus=\"1\" ID=\"0\" " +
           card1 +
           "/>"
           "<interface Name=\"C2\" I2CBus=\"1\" ID=\"1\"/>"
           "<interface Name=\"DO\" I2CBus=\"-1\" ID=\"-2\"/>"
           "</settings><Tags>"
           "<Tag Name=\"In0\" Type=\"DI\" Pin=\"0\" interface=\"C1\" " +
           tag0 +
           "/>"
           "<Tag Name=\"In1\" Type=\"DI\" Pin=\"1\" interface=\"C1\"/>"
           "<Tag Name=\"Other\" Type=\"DI\" Pin=\"0\" interface=\"C2\"/>"
           "<Tag Name=\"Out\" Type=\"DO\" Pin=\"5\" interface=\"DO\" " +
           others +
           "/>"
           "<Tag Name=\"Side\" Type=\"DI.s\" Pin=\"1\" interface=\"C2\" " +
           others +
           "/>"
           "</Tags></Options>";
}

// Each load() writes the same file name again and runs the loader on it, so one test can load
// several configurations in a row and check that nothing of the last one stays. The log collects
// across loads until a test clears it.
class FilterSettingsTest : public TagDbTest {
protected:
    void load(const std::string& xml) { loadDriverXML(scratch.write("config.xml", xml)); }
    LogCapture log;
};

// Debounce and window are in milliseconds. With no attribute present the loader gives 0, 0 and
// 1000.
struct Expected {
    int debounce, count, window;
};

// An empty text means that the element lacks the attributes, which is not the same as an attribute
// set to 0: the first falls through to the next level, the second ends the search.
struct PrecedenceCase {
    const char* what;
    std::string drv, card1, tag0;
    Expected in0, in1, other;  // tag 0 and 1 on card C1, tag 2 on C2
};

TEST_F(FilterSettingsTest, MostSpecificAttributePresentWins) {
    const std::vector<PrecedenceCase> cases = {
        {.what = "none",
         .drv = "",
         .card1 = "",
         .tag0 = "",
         .in0 = {.debounce = 0, .count = 0, .window = 1000},
         .in1 = {.debounce = 0, .count = 0, .window = 1000},
         .other = {.debounce = 0, .count = 0, .window = 1000}},
        {.what = "Drv for all",
         .drv = "Debounce=\"10\" ChatterCount=\"5\" ChatterWindow=\"2000\"",
         .card1 = "",
         .tag0 = "",
         .in0 = {.debounce = 10, .count = 5, .window = 2000},
         .in1 = {.debounce = 10, .count = 5, .window = 2000},
         .other = {.debounce = 10, .count = 5, .window = 2000}},
        {.what = "interface over Drv",
         .drv = "Debounce=\"10\"",
         .card1 = "Debounce=\"20\" ChatterWindow=\"300\"",
         .tag0 = "",
         .in0 = {.debounce = 20, .count = 0, .window = 300},
         .in1 = {.debounce = 20, .count = 0, .window = 300},
         .other = {.debounce = 10, .count = 0, .window = 1000}},
        {.what = "Tag over interface",
         .drv = "Debounce=\"10\"",
         .card1 = "Debounce=\"20\"",
         .tag0 = "Debounce=\"30\" ChatterCount=\"4\"",
         .in0 = {.debounce = 30, .count = 4, .window = 1000},
         .in1 = {.debounce = 20, .count = 0, .window = 1000},
         .other = {.debounce = 10, .count = 0, .window = 1000}},
        {.what = "present 0 wins",
         .drv = "Debounce=\"10\" ChatterCount=\"3\"",
         .card1 = "ChatterCount=\"0\"",
         .tag0 = "Debounce=\"0\"",
         .in0 = {.debounce = 0, .count = 0, .window = 1000},
         .in1 = {.debounce = 10, .count = 0, .window = 1000},
         .other = {.debounce = 10, .count = 3, .window = 1000}},
        {.what = "a value that is no plain decimal integer keeps the inherited setting",
         .drv = "Debounce=\"12\"",
         .card1 = "",
         .tag0 = "Debounce=\"0x10\"",
         .in0 = {.debounce = 12, .count = 0, .window = 1000},
         .in1 = {.debounce = 12, .count = 0, .window = 1000},
         .other = {.debounce = 12, .count = 0, .window = 1000}},
    };
    for (const PrecedenceCase& c : cases) {
        load(filterConfig(c.drv, c.card1, c.tag0));
        ASSERT_EQ(tagCountNow(), 5) << c.what;
        const Expected expected[] = {c.in0, c.in1, c.other};
        for (int index = 0; index < 3; ++index) {
            const TagFilterSettings& got = g_tagFilters[index];
            EXPECT_EQ(got.debounceMs, expected[index].debounce) << c.what << ", tag " << index;
            EXPECT_EQ(got.chatterCount, expected[index].count) << c.what << ", tag " << index;
            EXPECT_EQ(got.chatterWindowMs, expected[index].window) << c.what << ", tag " << index;
        }
    }
}

// One attribute on one element per case. `where` both picks the element and is the name that the
// warning gives it.
struct RangeCase {
    std::string attributes;  // on the element named in `where`
    std::string where;       // "Drv", "interface C1" or "Tag In0"
    std::string warning;
    Expected in0;
    int chatterQuality;
};

// A value beyond a bound is replaced by that bound and not by the default: a window of 0 becomes
// 1, not 1000. The window 99999999999 does not fit in 32 bits, so it must be compared with the
// limit before it is narrowed to an int; a wrapped value could land inside the range or at the
// wrong end.
TEST_F(FilterSettingsTest, OutOfRangeValuesWarnAndTakeTheNearestBound) {
    const std::vector<RangeCase> cases = {
        {.attributes = "Debounce=\"60001\"",
         .where = "Tag In0",
         .warning = "[FILTER] Debounce=\"60001\" on Tag In0 is outside 0..60000, using 60000",
         .in0 = {.debounce = 60000, .count = 0, .window = 1000},
         .chatterQuality = 32},
        {.attributes = "Debounce=\"-5\"",
         .where = "interface C1",
         .warning = "[FILTER] Debounce=\"-5\" on interface C1 is outside 0..60000, using 0",
         .in0 = {.debounce = 0, .count = 0, .window = 1000},
         .chatterQuality = 32},
        {.attributes = "ChatterWindow=\"0\"",
         .where = "Drv",
         .warning = "[FILTER] ChatterWindow=\"0\" on Drv is outside 1..600000, using 1",
         .in0 = {.debounce = 0, .count = 0, .window = 1},
         .chatterQuality = 32},
        {.attributes = "ChatterWindow=\"99999999999\"",
         .where = "Tag In0",
         .warning = "[FILTER] ChatterWindow=\"99999999999\" on Tag In0 is outside 1..600000, using 600000",
         .in0 = {.debounce = 0, .count = 0, .window = 600000},
         .chatterQuality = 32},
        {.attributes = "ChatterCount=\"-1\"",
         .where = "Tag In0",
         .warning = "[FILTER] ChatterCount=\"-1\" on Tag In0 is outside 0..1000, using 0",
         .in0 = {.debounce = 0, .count = 0, .window = 1000},
         .chatterQuality = 32},
        {.attributes = "ChatterQuality=\"300\"",
         .where = "Drv",
         .warning = "[FILTER] ChatterQuality=\"300\" on Drv is outside 0..255, using 255",
         .in0 = {.debounce = 0, .count = 0, .window = 1000},
         .chatterQuality = 255},
    };
    for (const RangeCase& c : cases) {
        // Without this the count of one below would include the warnings of earlier cases.
        log.clear();
        // The attribute goes into the one slot that `where` names and the others stay empty. A new
        // case must spell `where` exactly as one of these three, or its attribute is not placed at
        // all.
        load(filterConfig(c.where == "Drv" ? c.attributes : "", c.where == "interface C1" ? c.attributes : "",
                          c.where == "Tag In0" ? c.attributes : ""));
        EXPECT_TRUE(log.has(KorvelLogger::LEVEL_WARN, c.warning)) << c.attributes;
        // One warning per element, not per tag: a bad value on interface C1 reaches both In0 and
        // In1, and one on Drv reaches every polled tag, yet it is reported once.
        EXPECT_EQ(log.count("[FILTER]"), 1u) << c.attributes;
        EXPECT_EQ(g_tagFilters[0].debounceMs, c.in0.debounce) << c.attributes;
        EXPECT_EQ(g_tagFilters[0].chatterCount, c.in0.count) << c.attributes;
        EXPECT_EQ(g_tagFilters[0].chatterWindowMs, c.in0.window) << c.attributes;
        // The chatter quality is a single value for the whole driver, so it stays at 32 unless the
        // Drv element sets it.
        EXPECT_EQ(g_chatterQuality, c.chatterQuality) << c.attributes;
    }
}

TEST_F(FilterSettingsTest, TextsThatAreNoPlainDecimalWarnAndKeepTheInheritedSetting) {
    struct Case {
        const char* text;  // Debounce on Tag In0, under Debounce="7" on C1
        const char* warning;
        int used;
    };
    const Case cases[] = {
        {"abc", "[FILTER] Debounce=\"abc\" on Tag In0 is not a plain decimal integer, using 7", 7},
        {"0x20", "[FILTER] Debounce=\"0x20\" on Tag In0 is not a plain decimal integer, using 7", 7},
        {"1e3", "[FILTER] Debounce=\"1e3\" on Tag In0 is not a plain decimal integer, using 7", 7},
        {"12ms", "[FILTER] Debounce=\"12ms\" on Tag In0 is not a plain decimal integer, using 7", 7},
        {" 5", "[FILTER] Debounce=\" 5\" on Tag In0 is not a plain decimal integer, using 7", 7},
        {"+5", "[FILTER] Debounce=\"+5\" on Tag In0 is not a plain decimal integer, using 7", 7},
        {"", "[FILTER] Debounce=\"\" on Tag In0 is not a plain decimal integer, using 7", 7},
        {"-", "[FILTER] Debounce=\"-\" on Tag In0 is not a plain decimal integer, using 7", 7},
        {"99999999999999999999",
         "[FILTER] Debounce=\"99999999999999999999\" on Tag In0 is outside 0..60000, using 60000", 60000},
        {"0020", nullptr, 20},
    };
    for (const Case& c : cases) {
        log.clear();
        load(filterConfig("", "Debounce=\"7\"", std::string("Debounce=\"") + c.text + "\""));
        if (c.warning) {
            EXPECT_TRUE(log.has(KorvelLogger::LEVEL_WARN, c.warning)) << c.text;
        }
        EXPECT_EQ(log.count("[FILTER]"), c.warning ? 1u : 0u) << c.text;
        EXPECT_EQ(g_tagFilters[0].debounceMs, c.used) << c.text;
        EXPECT_EQ(g_tagFilters[1].debounceMs, 7) << c.text;
    }
}

// Out is an output and Side has the type DI.s; neither is filtered, whether the attributes are
// inherited from Drv or stand on the tag itself. Both levels are set here so that either one
// leaking through would show up as 10 or 5 in the debounce.
TEST_F(FilterSettingsTest, OutputsAndUnpolledTagsIgnoreThemWithADebugMessage) {
    load(filterConfig("Debounce=\"10\" ChatterCount=\"2\"", "", "", "Debounce=\"5\" ChatterCount=\"1\""));
    for (int index : {3, 4}) {
        EXPECT_FALSE(g_tagFilters[index].active()) << index;
        EXPECT_EQ(g_tagFilters[index].debounceMs, 0) << index;
        EXPECT_EQ(g_tagFilters[index].chatterCount, 0) << index;
    }
    // Other is a plain DI tag and inherits from the same Drv element, which shows that the
    // settings were read and only withheld from the two tags above.
    EXPECT_TRUE(g_tagFilters[2].active());
    for (const char* name : {"Out", "Side"}) {
        EXPECT_TRUE(log.has(KorvelLogger::LEVEL_DEBUG, std::string("[FILTER] Tag ") + name +
                                                           ": Debounce and Chatter settings ignored, the tag is "
                                                           "no polled input"))
            << name;
    }
    // Inherited settings on an output are no news: only a tag's own attributes are reported.
    log.clear();
    // `others` is left at its empty default, so Out and Side have no attributes of their own and
    // only Drv sets a debounce.
    load(filterConfig("Debounce=\"10\"", "", ""));
    EXPECT_EQ(log.count("[FILTER]"), 0u);
    EXPECT_FALSE(g_tagFilters[3].active());
}

// The first load must really switch a filter on, hence the ASSERT, or the reset checked afterwards
// would prove nothing.
TEST_F(FilterSettingsTest, LoadWithoutAttributesResetsTheLastLoadsSettingsAndLogsNothingNew) {
    load(filterConfig("Debounce=\"10\" ChatterQuality=\"1\"", "", ""));
    ASSERT_TRUE(g_tagFilters[0].active());
    log.clear();
    load(filterConfig("", "", ""));
    // The loop covers the whole table and not just the five loaded tags, so settings left in
    // unused slots are found too.
    for (int index = 0; index < kMaxTags; ++index) ASSERT_FALSE(g_tagFilters[index].active()) << index;
    EXPECT_EQ(g_chatterQuality, 32);
    // The text is searched without brackets, which also catches filter messages with another
    // prefix.
    EXPECT_EQ(log.count("FILTER"), 0u);
}

// This calls the resolver on a parsed document, without the fixture or a config file. What counts
// is that an attribute is present, not its value or effect: ChatterQuality="32" equals the default
// and Debounce="0" stands on an output, yet both give true.
TEST(FilterResolution, NamesTheAttributesPresentAnywhere) {
    struct Case {
        const char* xml;
        bool any;
    };
    const Case cases[] = {
        {.xml = "<Options><Drv/><settings/><Tags><Tag Type=\"DI\"/></Tags></Options>", .any = false},
        {.xml = "<Options><Drv ChatterQuality=\"32\"/><settings/><Tags/></Options>", .any = true},
        {.xml = "<Options><settings><interface Name=\"A\" ChatterWindow=\"5\"/></settings><Tags/></Options>",
         .any = true},
        {.xml = "<Options><settings/><Tags><Tag Type=\"DO\" Debounce=\"0\"/></Tags></Options>", .any = true},
        // An interface without Name is skipped by the loader, and so are its attributes.
        {.xml = "<Options><settings><interface Debounce=\"5\"/></settings><Tags/></Options>", .any = false},
    };
    for (const Case& c : cases) {
        tinyxml2::XMLDocument document;
        // The root element is dereferenced below, and a text that failed to parse may have none,
        // so the test must stop here.
        ASSERT_EQ(document.Parse(c.xml), tinyxml2::XML_SUCCESS) << c.xml;
        // The callback takes the resolver's messages; this test looks only at the flag and drops
        // them.
        FilterConfiguration resolved = resolveFilterSettings(*document.FirstChildElement("Options"), kMaxTags,
                                                             [](FilterMessageLevel, const std::string&) {});
        EXPECT_EQ(resolved.anyAttribute, c.any) << c.xml;
    }
}

}  // namespace
