// Configuration files that cannot be loaded, or that go past the driver's
// limits: the load says so, what it could not take is left out, and what it
// did take is acquired as usual.
#include <string>

#include "FaultFixture.h"

namespace {

std::string insertBefore(std::string text, const std::string& marker, const std::string& extra) {
    size_t at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("no " + marker);
    return text.insert(at, extra);
}

// The plug-in configuration with tag elements that the builder does not write.
std::string withTagElements(const std::string& tagElements) {
    return insertBefore(pluginConfig().xml(), "</Tags>", tagElements);
}

std::string inputTag(const std::string& name, int pin, const std::string& interfaceName) {
    return "<Tag Name=\"" + name + "\" Type=\"DI\" Pin=\"" + std::to_string(pin) + "\" interface=\"" + interfaceName +
           "\"/>";
}

// count tags that belong to no card, named F0, F1, ...
std::string fillerTags(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "<Tag Name=\"F" + std::to_string(i) + "\" Type=\"DI\" Pin=\"0\"/>";
    return text;
}

class ConfigFaultTest : public FaultTest {
protected:
    std::string file(const std::string& name, const std::string& contents) {
        return writeFile(board.dir(), name, contents);
    }
    void startWith(const std::string& contents) {
        start(file("case.xml", contents));
        ASSERT_TRUE(log.waitFor("Total Tags Loaded = "));
    }
    void startWith(const Config& config) { startWith(config.xml()); }
    size_t tagCount() {
        ExternTagData record{};
        size_t count = 0;
        while (driver->readTag(static_cast<int>(count), &record) == 0) ++count;
        return count;
    }
};

struct UnloadableFile {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // returns the path
};

// Test names and failure messages show the case by its name.
void PrintTo(const UnloadableFile& fault, std::ostream* out) { *out << fault.name; }

const UnloadableFile kUnloadable[] = {
    {.name = "missing", .make = [](const std::string& dir) { return dir + "/absent.xml"; }},
    {.name = "directory", .make = [](const std::string& dir) { return dir; }},
    {.name = "empty", .make = [](const std::string& dir) { return writeFile(dir, "empty.xml", ""); }},
    {.name = "truncated",
     .make =
         [](const std::string& dir) {
             std::string whole = pluginConfig().xml();
             return writeFile(dir, "truncated.xml", whole.substr(0, whole.size() / 2));
         }},
    {.name = "declaration only",
     .make =
         [](const std::string& dir) { return writeFile(dir, "bare.xml", "<?xml version=\"1.0\"?>\n<!-- none -->\n"); }},
    {.name = "binary",
     .make =
         [](const std::string& dir) {
             std::string bytes;
             for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 131 + 7) % 256);
             return writeFile(dir, "binary.xml", bytes);
         }},
};

class UnloadableConfigTest : public ConfigFaultTest, public ::testing::WithParamInterface<UnloadableFile> {};

// A start whose file cannot be loaded keeps the tables of the start before and
// acquires them on: nothing the last good configuration set up is lost.
TEST_P(UnloadableConfigTest, FailsTheLoadAndKeepsTheLastConfiguration) {
    startSettled();
    std::string path = GetParam().make(board.dir());
    log.clear();
    restart(path);
    ASSERT_TRUE(log.waitFor("Failed to load XML file"));
    EXPECT_TRUE(log.has(LEVEL_INFO, "Config file = " + path));
    EXPECT_TRUE(log.has(LEVEL_ERROR, "Failed to load XML file"));
    EXPECT_EQ(log.count("XML File Loaded Successfully"), 0u);
    EXPECT_EQ(tagCount(), 6u);
    ASSERT_TRUE(log.waitFor("[GPIO_INIT] SUCCESS interface=1_1"));
    expectAcquires(kIn0);
    expectAcquires(kCard2);
    plugin().tagWrite(tags::Relay, 1);
    EXPECT_EQ(board.level(0, 5), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, UnloadableConfigTest, ::testing::ValuesIn(kUnloadable),
                         [](const ::testing::TestParamInfo<UnloadableFile>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (*c != ' ') name += *c;
                             return name;
                         });

// Names that are not UTF-8 are bytes like any other: stored, logged as they are.
TEST_F(ConfigFaultTest, NamesThatAreNotUtf8) {
    std::string latin1 = "T\xe9te\xff\x80";
    std::string card = "Karte\xe4";
    board.addChip(7, "1-0023", 16);
    startWith(pluginConfig().card(card, 1, 3).input(latin1, 2, card));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Interface Loaded: " + card + " -> 1_3"));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Tag:" + latin1 + " Type:DI Pin:2 Interface:" + card + " Bus:1 ID:3"));
    EXPECT_EQ(tagCount(), 7u);
    ASSERT_TRUE(settled(6));
    expectAcquires(Input{6, 7, 2});
    expectAcquires(kIn0);
}

// 10 MB: one name of 6 MB, cut to the 49 characters a tag keeps, and some
// hundred thousand tags more than the table holds.
TEST_F(ConfigFaultTest, TenMegabyteFileLoadsWhatTheTableHolds) {
    std::string huge = "<Tag Name=\"" + std::string(6 << 20, 'N') + "\" Type=\"DI\"/>" + fillerTags(120000);
    std::string contents = withTagElements(huge);
    ASSERT_GT(contents.size(), 10u << 20);
    startWith(contents);
    EXPECT_TRUE(log.has(LEVEL_INFO, "Total Tags Loaded = 600"));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Tag:" + std::string(49, 'N') + " Type:DI Pin:0 Interface: Bus:-1 ID:-1"));
    EXPECT_EQ(tagCount(), 600u);
    ASSERT_TRUE(settled(tags::In0));
    expectAcquires(kIn0);
    expectAcquires(kCard2);
}

TEST_F(ConfigFaultTest, SixHundredAndFirstTagIsLeftOut) {
    startWith(withTagElements(fillerTags(594) + inputTag("Last", 3, "DI1")));
    EXPECT_TRUE(log.has(LEVEL_INFO, "Total Tags Loaded = 600"));
    EXPECT_EQ(tagCount(), 600u);
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Tag:F593 Type:DI Pin:0 Interface: Bus:-1 ID:-1"));
    EXPECT_EQ(log.count("Tag:Last"), 0u);
    ASSERT_TRUE(settled(tags::In0));
    expectAcquires(kIn0);
    // The left-out tag took no line of its card.
    ASSERT_TRUE(log.waitFor("[GPIO_INIT] SUCCESS interface=1_0"));
    EXPECT_TRUE(log.matching("[GPIO_INIT] SUCCESS interface=1_0 chip=4")[0].message.ends_with(" pins=2"));
}

// The 129th tag of a card is refused, and 128 lines are more than one handle
// takes: the card gets none, and the other cards run on.
TEST_F(ConfigFaultTest, HundredAndTwentyNinthTagOfACard) {
    Config config = pluginConfig();
    for (int i = 0; i < 127; ++i) config.input("More" + std::to_string(i), 2 + i % 14, "DI1");
    startWith(config);
    EXPECT_TRUE(log.has(LEVEL_ERROR, "Tag overflow in interface 1_0"));
    EXPECT_EQ(log.count("Tag overflow in interface"), 1u);
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Tag:More126 Type:DI Pin:2 Interface:DI1 Bus:1 ID:0"));
    EXPECT_EQ(tagCount(), 6u + 127u);
    ASSERT_TRUE(log.waitFor("[GPIO_INIT] Too many GPIO lines requested (128), max allowed=64"));
    EXPECT_TRUE(log.has(LEVEL_ERROR, "[GPIO_INIT] Too many GPIO lines requested (128), max allowed=64"));
    ASSERT_TRUE(settled(tags::Card2));
    expectAcquires(kCard2);
    EXPECT_EQ(read(tags::In0).quality, 64);
}

// One handle takes 64 lines: a card of 64 inputs is read whole, one of 65 is
// refused before anything is asked of the kernel.
class WideCardTest : public ConfigFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(WideCardTest, SixtyFourLinesAtMost) {
    const int lines = GetParam();
    board.addChip(7, "1-0023", 65);
    Config config = pluginConfig().card("Wide", 1, 3);
    for (int pin = 0; pin < lines; ++pin) config.input("W" + std::to_string(pin), pin, "Wide");
    startWith(config);
    ASSERT_TRUE(settled(tags::Card2));
    const Input last{6 + lines - 1, 7, lines - 1};
    if (lines <= 64) {
        ASSERT_TRUE(log.waitFor("[GPIO_INIT] SUCCESS interface=1_3 chip=7"));
        EXPECT_TRUE(log.matching("[GPIO_INIT] SUCCESS interface=1_3")[0].message.ends_with(" pins=64"));
        ASSERT_TRUE(settled(last.tag));
        expectAcquires(last);
    } else {
        ASSERT_TRUE(log.waitFor("[GPIO_INIT] Too many GPIO lines requested (65), max allowed=64"));
        EXPECT_EQ(log.count("[GPIO_INIT] SUCCESS interface=1_3"), 0u);
        EXPECT_FALSE(board.isRequested(7, 0));
        EXPECT_EQ(read(last.tag).quality, 64);
    }
    expectAcquires(kCard2);
}

INSTANTIATE_TEST_SUITE_P(Lines, WideCardTest, ::testing::Values(64, 65));

// Two interfaces under one name: the later one wins. Two names for one card:
// one record, whose list takes the tags of both. Two tags of one name: both
// are loaded and both polled.
TEST_F(ConfigFaultTest, DuplicateNamesAndKeys) {
    startWith(Config()
                  .card("DI1", 1, 0)
                  .card("Twin", 1, 0)
                  .card("Moved", 1, 0)
                  .card("Moved", 1, 1)
                  .input("Same", 0, "DI1")
                  .input("Same", 1, "Twin")
                  .input("Other", 0, "Moved"));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Interface Loaded: Moved -> 1_0"));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Interface Loaded: Moved -> 1_1"));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Tag:Same Type:DI Pin:1 Interface:Twin Bus:1 ID:0"));
    EXPECT_TRUE(log.has(LEVEL_DEBUG, "Tag:Other Type:DI Pin:0 Interface:Moved Bus:1 ID:1"));
    ASSERT_TRUE(log.waitFor("[GPIO_INIT] SUCCESS interface=1_0"));
    EXPECT_TRUE(log.matching("[GPIO_INIT] SUCCESS interface=1_0 chip=4")[0].message.ends_with(" pins=2"));
    ASSERT_TRUE(settled(0) && settled(1) && settled(2));
    expectAcquires(Input{0, 4, 0});
    expectAcquires(Input{1, 4, 1});
    expectAcquires(Input{2, 5, 0});
}

// The same pin twice on one card: the kernel refuses the request as busy; the
// card is reported and the others run on.
TEST_F(ConfigFaultTest, DuplicatePinOnACard) {
    StderrCapture systemErrors;
    startWith(pluginConfig().input("Again", 0, "DI1"));
    ASSERT_TRUE(log.waitFor("[GPIO_INIT] IOCTL FAILED for /dev/gpiochip4 → DI card not responding or pins invalid"));
    EXPECT_NE(systemErrors.text().find("[GPIO_INIT] ioctl failed: Device or resource busy\n"), std::string::npos)
        << systemErrors.text();
    ASSERT_TRUE(settled(tags::Card2));
    expectAcquires(kCard2);
    EXPECT_FALSE(board.isRequested(4, 0));
}

}  // namespace
