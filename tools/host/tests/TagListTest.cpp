// The console's reading of a configuration must give every tag the index the
// driver gives it, or the names it shows belong to other tags.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ConfigModel.h"
#include "TagList.h"
#include "tagdb/Attributes.h"
#include "tagdb/FilterTable.h"
#include "tagdb/OutputSafety.h"
#include "tagdb/PointSettings.h"

namespace {

class TagListTest : public ::testing::Test {
protected:
    // The file is named after the running test, so tests do not overwrite each other's files,
    // while a second call within one test replaces the first file at the same path.
    std::string write(const std::string& xml) {
        std::string path = ::testing::TempDir() + "taglist_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".xml";
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the path is returned.
        std::ofstream(path) << xml;
        return path;
    }
};

// An interface without a Name is skipped, and so is an element other than Tag, which takes no
// index: after A at 0 and Other, the long name is tag 1. A tag whose interface is unknown or
// absent still keeps its place, since dropping it would shift the ones after it.
TEST_F(TagListTest, IndicesAndFieldsFollowTheDriversReading) {
    // Longer than the name that is kept, so the expected entry holds a shorter run of N.
    std::string longName(60, 'N');
    std::string path = write(
        "<?xml version=\"1.0\"?><Options><settings>"
        "<interface Name=\"DI1\" I2CBus=\"0x1\" ID=\"0\"/>"
        "<interface I2CBus=\"3\" ID=\"3\"/>"  // no Name: never registered
        "<interface Name=\"DO\" I2CBus=\"-1\" ID=\"-2\"/>"
        "</settings><Tags>"
        "<Tag Name=\"A\" Type=\"DI\" Pin=\"3\" interface=\"DI1\"/>"
        "<Other/>"
        "<Tag Name=\"" +
        longName +
        "\" Type=\"INPUT\" Pin=\"0x1\" interface=\"DI1\"/>"
        "<Tag Name=\"Spare\" Type=\"DI.s\" Pin=\"2\" interface=\"DI1\"/>"
        "<Tag Name=\"Lost\" Type=\"DI\" Pin=\"1\" interface=\"NOPE\"/>"
        "<Tag Name=\"Relay\" Type=\"DO\" Pin=\"5\" interface=\"DO\"/>"
        "<Tag Name=\"Loose\" Type=\"DO\" Pin=\"7\"/>"
        "</Tags></Options>");
    std::string error;
    auto list = host::loadTagList(path, error);
    ASSERT_TRUE(list) << error;
    // The loop below indexes expected by the position in the list, so a differing count has to end
    // the test here.
    ASSERT_EQ(list->tags.size(), 6u);
    struct Expected {
        const char* name;
        const char* type;
        int pin;
        const char* interface;
        bool output;
    };
    // Numbers are read differently by attribute: I2CBus "0x1" gives bus 1, but Pin "0x1" gives 0.
    // The type keeps four characters, so INPUT becomes INPU, and bus -1 is shown as on-board.
    const Expected expected[] = {
        {.name = "A", .type = "DI", .pin = 3, .interface = "DI1 (bus 1, ID 0)", .output = false},
        {.name = "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN",
         .type = "INPU",
         .pin = 0,
         .interface = "DI1 (bus 1, ID 0)",
         .output = false},
        {.name = "Spare", .type = "DI.s", .pin = 2, .interface = "DI1 (bus 1, ID 0)", .output = false},
        {.name = "Lost", .type = "DI", .pin = 1, .interface = "NOPE (not configured)", .output = false},
        {.name = "Relay", .type = "DO", .pin = 5, .interface = "DO (on-board)", .output = true},
        {.name = "Loose", .type = "DO", .pin = 7, .interface = "-", .output = true},
    };
    for (std::size_t i = 0; i < list->tags.size(); ++i) {
        const host::TagEntry& tag = list->tags[i];
        SCOPED_TRACE("tag " + std::to_string(i));
        EXPECT_EQ(tag.index, static_cast<int>(i));
        EXPECT_EQ(tag.name, expected[i].name);
        EXPECT_EQ(tag.type, expected[i].type);
        EXPECT_EQ(tag.pin, expected[i].pin);
        EXPECT_EQ(tag.interfaceText(), expected[i].interface);
        EXPECT_EQ(tag.isOutput(), expected[i].output);
    }
}

// Too many tags are no error: the load succeeds and the surplus is dropped from the end.
TEST_F(TagListTest, KeepsTheFirst600Tags) {
    std::string tags;
    // Makes T0 to T600, one more than is kept, so T599 must be the last name in the list.
    for (int i = 0; i < 601; ++i) tags += "<Tag Name=\"T" + std::to_string(i) + "\" Type=\"DI\"/>";
    std::string error;
    auto list = host::loadTagList(write("<Options><settings/><Tags>" + tags + "</Tags></Options>"), error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->tags.size(), 600u);
    EXPECT_EQ(list->tags.back().name, "T599");
}

TEST_F(TagListTest, SaysWhyAFileCannotBeUsed) {
    struct Case {
        const char* what;
        const char* xml;  // nullptr: no file at all
        const char* message;
    };
    // Each document has a single fault, so that only one message fits: the one with the wrong top
    // element still has both settings and Tags inside it.
    const Case cases[] = {
        {.what = "missing file", .xml = nullptr, .message = "No such file or directory"},
        {.what = "not well-formed", .xml = "<Options><Tags></Options>", .message = "cannot read configuration"},
        {.what = "empty file", .xml = "", .message = "cannot read configuration"},
        {.what = "other top element",
         .xml = "<Config><settings/><Tags/></Config>",
         .message = "has no <Options> element"},
        {.what = "no settings", .xml = "<Options><Tags/></Options>", .message = "has no <settings> element"},
        {.what = "no tags", .xml = "<Options><settings/></Options>", .message = "has no <Tags> element"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only a null xml skips the writing; the empty string is not null and gives a file of no
        // bytes, which is a different case.
        std::string path = c.xml ? write(c.xml) : ::testing::TempDir() + "no_such_config.xml";
        // Declared inside the loop so that a message left by the case before cannot satisfy the
        // checks.
        std::string error;
        EXPECT_FALSE(host::loadTagList(path, error));
        // The text must hold both the reason and the path, in whatever order and wording around
        // them.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}

TEST_F(TagListTest, OutputSafetySettingsAreTheDriversEffectiveOnes) {
    std::string error;
    auto list = host::loadTagList(EXAMPLES_DIR "/outputs.xml", error);
    ASSERT_TRUE(list) << error;
    EXPECT_TRUE(list->safetyConfigured);
    struct Expected {
        const char* name;
        const char* safe;
        const char* interlock;
        const char* pulse;
    };
    // The tag's own SafeState over the Drv's; an input has none; the interlock shows on both.
    const Expected expected[] = {
        {"BreakerClosed", "-", "", "-"},
        {"CoolingFan", "1", "", "-"},
        {"Siren", "hold", "", "-"},
        {"BreakerTrip", "0", "BreakerClose", "200 ms"},
        {"BreakerClose", "0", "BreakerTrip", "-"},
    };
    ASSERT_EQ(list->tags.size(), std::size(expected));
    for (std::size_t i = 0; i < list->tags.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(list->tags[i].name, expected[i].name);
        EXPECT_EQ(list->tags[i].safeState, expected[i].safe);
        EXPECT_EQ(list->tags[i].interlocks, expected[i].interlock);
        EXPECT_EQ(list->tags[i].pulse, expected[i].pulse);
    }
}

TEST_F(TagListTest, CommandFeedbackSettingsAreTheDriversEffectiveOnes) {
    std::string error;
    auto list = host::loadTagList(EXAMPLES_DIR "/outputs.xml", error);
    ASSERT_TRUE(list) << error;
    EXPECT_TRUE(list->feedbackConfigured);
    EXPECT_EQ(list->feedbackQuality, 4);
    // ReadBack on the DO card reaches both its outputs; Feedback implies it.
    const std::pair<const char*, const char*> expected[] = {
        {"BreakerClosed", "-"},
        {"CoolingFan", "-"},
        {"Siren", "-"},
        {"BreakerTrip", "read-back"},
        {"BreakerClose", "BreakerClosed in 2000 ms"},
    };
    ASSERT_EQ(list->tags.size(), std::size(expected));
    for (std::size_t i = 0; i < list->tags.size(); ++i) {
        EXPECT_EQ(list->tags[i].name, expected[i].first);
        EXPECT_EQ(list->tags[i].feedback, expected[i].second) << expected[i].first;
    }
}

TEST_F(TagListTest, AFeedbackThatNamesNoInputIsWarnedAboutAndLeftOut) {
    const std::string path = write(
        "<?xml version=\"1.0\"?><Options><Drv ReadBack=\"yes\"/><settings>"
        "<interface Name=\"DI1\" I2CBus=\"1\" ID=\"0\"/><interface Name=\"DO\" I2CBus=\"-1\" ID=\"-2\"/>"
        "</settings><Tags>"
        "<Tag Name=\"In\" Type=\"DI\" Pin=\"0\" interface=\"DI1\"/>"
        "<Tag Name=\"A\" Type=\"DO\" Pin=\"5\" interface=\"DO\" Feedback=\"B\"/>"
        "<Tag Name=\"B\" Type=\"DO\" Pin=\"6\" interface=\"DO\" Feedback=\"Nobody\"/>"
        "<Tag Name=\"C\" Type=\"DO\" Pin=\"7\" interface=\"DO\" Feedback=\"In\" FeedbackMs=\"0\"/>"
        "</Tags></Options>");
    host::LoadedConfiguration loaded(path);
    const host::TagList list = host::tagListOf(loaded, path);
    const std::vector<std::string> expectedWarnings = {
        "[FEEDBACK] ReadBack=\"yes\" on Drv is neither 1 nor 0, using 0: the mode is off",
        "[FEEDBACK] Tag A: Feedback=\"B\" ignored: it must name an input tag",
        "[FEEDBACK] Feedback=\"Nobody\" on Tag B is the Name of no tag, using -1",
        "[FEEDBACK] FeedbackMs=\"0\" on Tag C is outside 1..3600000, using 1",
    };
    EXPECT_EQ(loaded.warnings(), expectedWarnings);
    ASSERT_EQ(list.tags.size(), 4u);
    EXPECT_EQ(list.tags[1].feedback, "-");
    EXPECT_EQ(list.tags[2].feedback, "-");
    EXPECT_EQ(list.tags[3].feedback, "In in 1 ms");
}

// The expected rows cover the filters apart from each other: SmokeAlarm has chatter without
// debounce, PumpRunning debounce without chatter, and Siren neither.
TEST_F(TagListTest, FilterSettingsAreTheDriversEffectiveOnes) {
    std::string error;
    // EXAMPLES_DIR must be a string literal, because it is joined to the file name at compile
    // time.
    auto list = host::loadTagList(EXAMPLES_DIR "/filters.xml", error);
    ASSERT_TRUE(list) << error;
    EXPECT_TRUE(list->filtersConfigured);
    struct Expected {
        const char* name;
        const char* debounce;
        const char* chatter;
        // A bit mask, 0 for a tag without a chatter filter.
        int chatterBits;
    };
    const Expected expected[] = {
        {.name = "DoorOpen", .debounce = "20 ms", .chatter = ">5 in 2000 ms", .chatterBits = 32},
        {.name = "BreakerTrip", .debounce = "20 ms", .chatter = ">5 in 2000 ms", .chatterBits = 32},
        {.name = "SmokeAlarm", .debounce = "-", .chatter = ">5 in 2000 ms", .chatterBits = 32},
        {.name = "PumpRunning", .debounce = "10 ms", .chatter = "-", .chatterBits = 0},
        {.name = "TankLow", .debounce = "10 ms", .chatter = "-", .chatterBits = 0},
        {.name = "Card2State", .debounce = "-", .chatter = "-", .chatterBits = 0},
        {.name = "Siren", .debounce = "-", .chatter = "-", .chatterBits = 0},
        {.name = "Valve", .debounce = "-", .chatter = "-", .chatterBits = 0},
        {.name = "Relay1", .debounce = "-", .chatter = "-", .chatterBits = 0},
    };
    ASSERT_EQ(list->tags.size(), std::size(expected));
    for (std::size_t i = 0; i < list->tags.size(); ++i) {
        const host::TagEntry& tag = list->tags[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(tag.name, expected[i].name);
        EXPECT_EQ(tag.debounceText(), expected[i].debounce);
        EXPECT_EQ(tag.chatterText(), expected[i].chatter);
        EXPECT_EQ(tag.chatterBits, expected[i].chatterBits);
    }
    // DoorOpen has chatterBits 32, which is 0x20, so a word with that bit set reports it blocked,
    // and 0x40 shares no bit with it.
    EXPECT_TRUE(list->tags[0].blockedIn(0x20));
    EXPECT_FALSE(list->tags[0].blockedIn(0x40));

    // The opposite case: a configuration without filters must clear the flag and leave each tag's
    // mask at 0.
    auto demo = host::loadTagList(EXAMPLES_DIR "/demo.xml", error);
    ASSERT_TRUE(demo) << error;
    EXPECT_FALSE(demo->filtersConfigured);
    for (const host::TagEntry& tag : demo->tags) EXPECT_EQ(tag.chatterBits, 0) << tag.name;
}

// The page's quality meanings use the bits the driver resolved, by its own
// rules: DefaultQuality by the decimal rule ("0x10" is 0), ChatterQuality
// clamped to its range.
TEST_F(TagListTest, QualityBitsAreTheDriversOwn) {
    std::string error;
    auto list = host::loadTagList(write("<Options><Drv LogLevel=\"1\" type=\"T\" DefaultQuality=\"0x10\" "
                                        "ChatterQuality=\"300\"/><settings/><Tags/></Options>"),
                                  error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(list->notReadQuality, 0);
    EXPECT_EQ(list->chatterQuality, 255);
    auto plain = host::loadTagList(write("<Options><settings/><Tags/></Options>"), error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->notReadQuality, 64);
    EXPECT_EQ(plain->chatterQuality, 32);
}

// Each tag's kind and the clock's bits, as the driver resolved them: the
// listing's kind column shows an inverted input and output, and only where
// some tag carries Invert.
TEST_F(TagListTest, KindsAndClockQualityAreTheDriversOwn) {
    std::string error;
    auto list = host::loadTagList(
        write("<Options><Drv ClockQuality=\"4\"/><settings><interface Name=\"C1\" I2CBus=\"1\" ID=\"0\"/>"
              "</settings><Tags><Tag Name=\"Plain\" Type=\"DI\" Pin=\"0\" interface=\"C1\"/>"
              "<Tag Name=\"Closed\" Type=\"DI\" Pin=\"1\" interface=\"C1\" Invert=\"1\"/>"
              "<Tag Name=\"Bad\" Type=\"DI\" Pin=\"2\" interface=\"C1\" Invert=\"2\"/>"
              "<Tag Name=\"Out\" Type=\"DO\" Pin=\"3\" Invert=\"1\"/></Tags></Options>"),
        error);
    ASSERT_TRUE(list) << error;
    EXPECT_TRUE(list->kindsConfigured);
    EXPECT_EQ(list->clockQuality, 4);
    const host::TagColumn* kind = nullptr;
    for (const host::TagColumn& column : host::optionalTagColumns())
        if (std::string(column.header) == "kind") kind = &column;
    ASSERT_NE(kind, nullptr);
    ASSERT_EQ(list->tags.size(), 4u);
    const char* expected[] = {"-", "inverted", "-", "inverted"};
    for (std::size_t i = 0; i < list->tags.size(); ++i) EXPECT_EQ(kind->text(list->tags[i]), expected[i]) << i;
    EXPECT_TRUE(kind->shown(*list));

    auto points = host::loadTagList(
        write("<Options><settings><interface Name=\"C1\" I2CBus=\"1\" ID=\"0\"/></settings><Tags>"
              "<Tag Name=\"Breaker\" Type=\"DI\" Pin=\"0\" Pin2=\"1\" interface=\"C1\"/>"
              "<Tag Name=\"Held\" Type=\"DI\" Pin=\"2\" Pin2=\"3\" Intermediate=\"150\" Invert=\"1\" interface=\"C1\"/>"
              "<Tag Name=\"Taken\" Type=\"DI\" Pin=\"4\" Pin2=\"0\" interface=\"C1\"/>"
              "<Tag Name=\"Out\" Type=\"DO\" Pin=\"5\" Pin2=\"6\"/></Tags></Options>"),
        error);
    ASSERT_TRUE(points) << error;
    EXPECT_TRUE(kind->shown(*points));
    const char* pointKinds[] = {"double point (off on 1)", "inverted double point (off on 3, intermediate 150 ms)", "-",
                                "-"};
    ASSERT_EQ(points->tags.size(), 4u);
    for (std::size_t i = 0; i < points->tags.size(); ++i) EXPECT_EQ(kind->text(points->tags[i]), pointKinds[i]) << i;

    auto counters = host::loadTagList(
        write("<Options><settings><interface Name=\"C1\" I2CBus=\"1\" ID=\"0\"/></settings><Tags>"
              "<Tag Name=\"Meter\" Type=\"DI\" Pin=\"0\" Count=\"rising\" interface=\"C1\"/>"
              "<Tag Name=\"Flow\" Type=\"DI\" Pin=\"1\" Count=\"both\" CountRecord=\"10\" CountPeriod=\"1000\" "
              "Retain=\"1\" Invert=\"1\" interface=\"C1\"/>"
              "<Tag Name=\"Out\" Type=\"DO\" Pin=\"5\" Count=\"rising\"/></Tags></Options>"),
        error);
    ASSERT_TRUE(counters) << error;
    EXPECT_TRUE(kind->shown(*counters));
    const char* counterKinds[] = {"counter (rising)", "inverted counter (both, every 10, per 1000 ms, retained)", "-"};
    ASSERT_EQ(counters->tags.size(), 3u);
    for (std::size_t i = 0; i < counters->tags.size(); ++i)
        EXPECT_EQ(kind->text(counters->tags[i]), counterKinds[i]) << i;

    auto plain = host::loadTagList(EXAMPLES_DIR "/demo.xml", error);
    ASSERT_TRUE(plain) << error;
    EXPECT_FALSE(kind->shown(*plain));
    EXPECT_EQ(plain->clockQuality, 0);
}

// The setting each tag gets for a declared attribute, resolved from the load's
// report over the declaration (what a column of its own shows), is the one the
// driver's own reading put in its tables: inheritance from interface and Drv, a
// repeated interface Name, a bad value leaving the inherited one.
TEST_F(TagListTest, GenericSettingsAreTheDriversOwnForEveryTagAttribute) {
    std::string error;
    auto list = host::loadTagList(
        write("<Options><Drv Debounce=\"10\" ChatterWindow=\"700\" PulseMs=\"100\" PulseOffMs=\"8\" FeedbackMs=\"500\" "
              "SafeState=\"1\"/><settings>"
              "<interface Name=\"C1\" I2CBus=\"1\" ID=\"0\" Debounce=\"20\" PulseMs=\"abc\" ReadBack=\"1\"/>"
              "<interface Name=\"C2\" I2CBus=\"1\" ID=\"1\" Debounce=\"25\"/>"
              "<interface Name=\"C2\" I2CBus=\"1\" ID=\"1\" Debounce=\"30\" ChatterCount=\"4\"/>"
              "<interface Name=\"C3\" I2CBus=\"1\" ID=\"2\" Debounce=\"40\" SafeState=\"0\"/>"
              "<interface Name=\"C3\" I2CBus=\"1\" ID=\"2\"/></settings><Tags>"
              "<Tag Name=\"In0\" Type=\"DI\" Pin=\"0\" interface=\"C2\" Invert=\"1\"/>"
              "<Tag Name=\"In1\" Type=\"DI\" Pin=\"1\" interface=\"C3\" Pin2=\"2\" Intermediate=\"50\"/>"
              "<Tag Name=\"In2\" Type=\"DI\" Pin=\"3\" interface=\"C1\" Debounce=\"x5\" ChatterWindow=\"0\"/>"
              "<Tag Name=\"Out0\" Type=\"DO\" Pin=\"5\" interface=\"C1\" Feedback=\"In0\" Interlock=\"Out1\" "
              "PulseCount=\"3\" PulseOffMs=\"7\"/>"
              "<Tag Name=\"Out1\" Type=\"DO\" Pin=\"6\" interface=\"C3\" PulseMs=\"0\" SafeState=\"hold\" "
              "FeedbackMs=\"99999999\" ReadBack=\"2\"/>"
              "<Tag Name=\"Out2\" Type=\"DO\" Pin=\"7\" interface=\"C9\" Invert=\"1\"/></Tags></Options>"),
        error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->tags.size(), 6u);
    // What the driver's tables hold for a tag; inputs and outputs each have their
    // own. Pin2 and Intermediate are left out: the driver keeps them only where
    // the card can take the second line (C3 here has an output), which the
    // written `kind` column shows.
    struct DriverTable {
        const char* attribute;
        bool ofOutputs;
        int64_t (*value)(int index);
    };
    const DriverTable tables[] = {
        {"Debounce", false, [](int i) -> int64_t { return g_tagFilters[i].debounceMs; }},
        {"ChatterCount", false, [](int i) -> int64_t { return g_tagFilters[i].chatterCount; }},
        {"ChatterWindow", false, [](int i) -> int64_t { return g_tagFilters[i].chatterWindowMs; }},
        {"Invert", false, [](int i) -> int64_t { return g_tagInvert[i]; }},
        {"Invert", true, [](int i) -> int64_t { return g_tagInvert[i]; }},
        {"SafeState", true, [](int i) -> int64_t { return static_cast<int64_t>(g_outputSafety.safeState[i]); }},
        {"PulseMs", true, [](int i) -> int64_t { return g_outputSafety.pulseMs[i]; }},
        {"PulseCount", true, [](int i) -> int64_t { return g_outputSafety.pulseCount[i]; }},
        {"PulseOffMs", true, [](int i) -> int64_t { return g_outputSafety.pulseOffMs[i]; }},
        {"Feedback", true, [](int i) -> int64_t { return g_outputSafety.feedbackInput[i]; }},
        {"FeedbackMs", true, [](int i) -> int64_t { return g_outputSafety.feedbackMs[i]; }},
    };
    for (const DriverTable& table : tables)
        for (const host::TagEntry& tag : list->tags) {
            if (tag.isOutput() != table.ofOutputs) continue;
            SCOPED_TRACE(std::string(table.attribute) + " of " + tag.name);
            const host::TagSetting* setting = tag.setting(table.attribute);
            ASSERT_NE(setting, nullptr);
            EXPECT_EQ(setting->value, table.value(tag.index));
        }
    // A feedback input implies the read-back; the setting is the attribute's own.
    const bool readBack[] = {true, false, false};
    for (int i = 3; i < 6; ++i) EXPECT_EQ(list->tags[i].setting("ReadBack")->value, readBack[i - 3]) << i;
    EXPECT_EQ(list->tags[3].setting("Interlock")->referenced, "Out1");
    EXPECT_EQ(g_outputSafety.interlocks[3], std::vector<int>{4});
    EXPECT_EQ(list->tags[4].setting("Interlock")->referenced, "");
    EXPECT_EQ(list->tags[3].setting("Feedback")->referenced, "In0");
    EXPECT_EQ(list->tags[0].setting("Debounce")->value, 30);  // the second C2
    EXPECT_EQ(list->tags[1].setting("Debounce")->value, 10);  // the second C3 carries none: Drv's
    EXPECT_EQ(list->tags[2].setting("Debounce")->value, 20);  // its own is unreadable: C1's
}

// A column made from a declaration formats each tag's setting by the
// attribute's kind, in the text and in the JSON.
TEST_F(TagListTest, ADeclaredAttributesOwnColumnShowsTheSettingByItsKind) {
    std::string error;
    auto list = host::loadTagList(
        write("<Options><settings><interface Name=\"C1\" I2CBus=\"1\" ID=\"0\" PulseMs=\"20\"/></settings><Tags>"
              "<Tag Name=\"In0\" Type=\"DI\" Pin=\"0\" interface=\"C1\" Pin2=\"1\"/>"
              "<Tag Name=\"Out0\" Type=\"DO\" Pin=\"5\" interface=\"C1\" Feedback=\"In0\" SafeState=\"hold\" "
              "ReadBack=\"1\"/>"
              "<Tag Name=\"Out1\" Type=\"DO\" Pin=\"6\"/></Tags></Options>"),
        error);
    ASSERT_TRUE(list) << error;
    struct Case {
        const char* attribute;
        const char* header;
        std::vector<std::string> text;  // per tag
        std::vector<std::string> json;
    };
    const Case cases[] = {
        {"PulseMs", "pulse_ms", {"20 ms", "20 ms", "0 ms"}, {"20", "20", "0"}},
        {"ReadBack", "read_back", {"off", "on", "off"}, {"false", "true", "false"}},
        {"SafeState", "safe_state", {"-", "hold", "-"}, {"null", "\"hold\"", "null"}},
        {"Feedback", "feedback", {"-", "In0", "-"}, {"null", "\"In0\"", "null"}},
        {"Pin2", "pin2", {"1", "-", "-"}, {"1", "null", "null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        const host::TagColumn column = host::declaredAttributeColumn(*findDeclaredAttribute(c.attribute));
        EXPECT_EQ(column.header, c.header);
        EXPECT_TRUE(column.shown(*list));
        for (std::size_t i = 0; i < list->tags.size(); ++i) {
            EXPECT_EQ(column.text(list->tags[i]), c.text[i]) << i;
            host::JsonObject object;
            column.json(object, list->tags[i]);
            EXPECT_EQ(object.str(), "{\"" + std::string(c.header) + "\":" + c.json[i] + "}") << i;
        }
    }
    EXPECT_FALSE(host::declaredAttributeColumn(*findDeclaredAttribute("Interlock")).shown(*list));
}

}  // namespace
