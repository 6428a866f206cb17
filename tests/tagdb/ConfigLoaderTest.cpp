/*
 * Tests loadDriverXML from the file to the process-wide state it fills: the Tag table with
 * Tagcount, the interface registry keyed by bus and ID, the GPIOChip map, the default quality and
 * the logger's name and level. The small string helpers build a document, load() writes it to the
 * scratch directory and loads it, and the tests then compare the globals and the captured log.
 * State survives from one load to the next, so tests that load twice check what is replaced and
 * what stays. The fixture resets the tag database around each test, but tests that depend on the
 * logger's name set it themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TagDbFixture.h"

namespace {

// Card2State leaves out Quality, Retain, Init and Log, so the example also covers a tag with
// optional attributes missing.
const char kExample[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Options>
    <Drv LogLevel="1" type="DIDO_Driver" DefaultQuality="64"/>
    <settings>
        <interface Name="DI1" I2CBus="1" ID="0"/>
        <interface Name="DI2" I2CBus="1" ID="1"/>
        <interface Name="DO" I2CBus="-1" ID="-2"/>
    </settings>
    <Tags>
        <Tag Name="DoorOpen" Type="DI" Pin="0" Quality="0" Retain="0" Init="0" Log="1" interface="DI1"/>
        <Tag Name="BreakerTrip" Type="DI" Pin="1" Quality="0" Retain="0" Init="0" Log="1" interface="DI1"/>
        <Tag Name="Card2State" Type="DI.s" Pin="0" interface="DI2"/>
        <Tag Name="Relay1" Type="DO" Pin="5" Quality="0" Retain="1" Init="0" Log="1" interface="DO"/>
    </Tags>
</Options>
)";

std::string options(const std::string& body) { return "<Options>" + body + "</Options>"; }

std::string settingsOf(const std::string& interfaces) { return "<settings>" + interfaces + "</settings>"; }

std::string tagsOf(const std::string& tags) { return "<Tags>" + tags + "</Tags>"; }

// The text goes in unescaped, so a caller that wants a special character passes the entity, such
// as &lt;. Quality, Retain, Init and Log are left out.
std::string tagElement(const std::string& name, const std::string& type, int pin, const std::string& interface) {
    return "<Tag Name=\"" + name + "\" Type=\"" + type + "\" Pin=\"" + std::to_string(pin) + "\" interface=\"" +
           interface + "\"/>";
}

// Names stay unique while pins wrap at 64: T64 is on pin 0 again.
std::string manyTags(int count, const std::string& interface) {
    std::string tags;
    for (int i = 0; i < count; ++i) tags += tagElement("T" + std::to_string(i), "DI", i % 64, interface);
    return tags;
}

class ConfigLoaderTest : public TagDbTest {
protected:
    // The file name is the same for each call, so a second load in a test reads a rewritten file,
    // as a changed configuration would be.
    void load(const std::string& xml) { loadDriverXML(scratch.write("config.xml", xml)); }
    LogCapture log;
};

TEST_F(ConfigLoaderTest, ExampleFileGivesFourTagsAndThreeInterfaces) {
    // The path is kept because the first log message quotes it.
    std::string path = scratch.write("example.xml", kExample);
    loadDriverXML(path);

    ASSERT_EQ(Tagcount, 4);
    EXPECT_EQ(g_DefaultQuality, 64);
    ASSERT_EQ(g_Interface.size(), 3u);
    // The key is the bus and the ID joined by an underscore: DI1 with I2CBus 1 and ID 0 becomes
    // 1_0.
    const InterfaceInfo& di1 = g_Interface.at("1_0");
    ASSERT_EQ(di1.tagCount, 2);
    EXPECT_EQ(di1.tagIndex[0], 0);
    EXPECT_EQ(di1.tagIndex[1], 1);
    EXPECT_EQ(di1.pins[0], 0);
    EXPECT_EQ(di1.pins[1], 1);
    // The load leaves an I2C card's chip at -1, while an interface on bus -1 gets chip 0 at once,
    // as onBoard shows below.
    EXPECT_EQ(di1.gpioChip, -1);
    EXPECT_EQ(di1.lineFd, 0);
    EXPECT_FALSE(di1.healthy);
    // Card2State names this card, but a DI.s tag is not entered in the interface's tag list. It
    // still gets the card's bus and ID, checked below.
    EXPECT_EQ(g_Interface.at("1_1").tagCount, 0);
    const InterfaceInfo& onBoard = g_Interface.at("-1_-2");
    ASSERT_EQ(onBoard.tagCount, 1);
    EXPECT_EQ(onBoard.tagIndex[0], 3);
    EXPECT_EQ(onBoard.pins[0], 5);
    EXPECT_EQ(onBoard.gpioChip, 0);
    // Only the bus -1 interface has an entry after the load; the I2C cards have none.
    EXPECT_EQ(GPIOChip, (std::map<std::string, int>{{"-1_-2", 0}}));

    EXPECT_STREQ(Tag[2].name, "Card2State");
    EXPECT_STREQ(Tag[2].type, "DI.s");
    EXPECT_EQ(Tag[2].i2cBus, 1);
    EXPECT_EQ(Tag[2].id, 1);
    EXPECT_STREQ(Tag[3].type, "DO");
    EXPECT_EQ(Tag[3].cfgRetain, 1);
    EXPECT_EQ(Tag[0].cfgLog, 1);
    for (int i = 0; i < 4; ++i) {
        TagLiveState live = readTagLive(i);
        EXPECT_EQ(live.value, 0.0);
        // The live quality comes from DefaultQuality, not from the tag's own attribute: DoorOpen
        // has Quality 0 and still starts at 64.
        EXPECT_EQ(live.quality, 64);
        EXPECT_GT(live.timestamp, 0);
    }

    std::vector<std::string> expected = {
        "Config file = " + path,
        "XML File Loaded Successfully",
        "LogLevel : 1, DriverType = DIDO_Driver, DefaultQuality : 64",
        "Interface Loaded: DI1 -> 1_0",
        "Interface Loaded: DI2 -> 1_1",
        "Interface Loaded: DO -> -1_-2",
        "Tag:DoorOpen Type:DI Pin:0 Interface:DI1 Bus:1 ID:0",
        "Tag:BreakerTrip Type:DI Pin:1 Interface:DI1 Bus:1 ID:0",
        "Tag:Card2State Type:DI.s Pin:0 Interface:DI2 Bus:1 ID:1",
        "Tag:Relay1 Type:DO Pin:5 Interface:DO Bus:-1 ID:-2",
        "Total Tags Loaded = 4",
    };
    // The whole list is compared, so an additional message or a changed order fails the test too.
    EXPECT_EQ(log.messages(), expected);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_INFO, "Total Tags Loaded = 4"));
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_DEBUG, "Interface Loaded: DI1 -> 1_0"));
}

// Every early stop ends the load at once and leaves what was done before it.
struct EarlyStop {
    const char* label;
    std::string contents;
    const char* lastMessage;
    // True when <Drv> was handled before the stop, so the default quality is the new 5 and not the
    // first load's 64.
    bool driverSettingsApplied;
    // True when <settings> was handled before the stop, so the first load's interfaces have been
    // replaced.
    bool registryRebuilt;
};

TEST_F(ConfigLoaderTest, EarlyStopsLeaveWhatTheyFound) {
    // The cases are ordered by how far the load gets: no usable document, wrong top element, then
    // <Drv> applied, then <settings> applied as well.
    const std::vector<EarlyStop> cases = {
        {.label = "empty file",
         .contents = "",
         .lastMessage = "Failed to load XML file",
         .driverSettingsApplied = false,
         .registryRebuilt = false},
        {.label = "truncated",
         .contents = "<Options><Drv LogLevel=\"2\"/><settings>",
         .lastMessage = "Failed to load XML file",
         .driverSettingsApplied = false,
         .registryRebuilt = false},
        {.label = "no element",
         .contents = "<?xml version=\"1.0\"?><!-- nothing -->",
         .lastMessage = "Failed to load XML file",
         .driverSettingsApplied = false,
         .registryRebuilt = false},
        {.label = "not utf-8",
         .contents = std::string("<Options \xff\xfe"),
         .lastMessage = "Failed to load XML file",
         .driverSettingsApplied = false,
         .registryRebuilt = false},
        {.label = "other top element",
         .contents = "<Config><Drv LogLevel=\"2\" DefaultQuality=\"5\"/></Config>",
         .lastMessage = "Missing <Options>",
         .driverSettingsApplied = false,
         .registryRebuilt = false},
        {.label = "no settings",
         .contents = options("<Drv LogLevel=\"2\" type=\"X\" DefaultQuality=\"5\"/>"),
         .lastMessage = "Missing <settings>",
         .driverSettingsApplied = true,
         .registryRebuilt = false},
        {.label = "no tags",
         .contents =
             options("<Drv LogLevel=\"2\" type=\"X\" DefaultQuality=\"5\"/>" +
                     settingsOf("<interface Name=\"A\" I2CBus=\"3\" ID=\"4\"/><interface Name=\"B\" I2CBus=\"-1\" "
                                "ID=\"7\"/>")),
         .lastMessage = "Missing <Tags>",
         .driverSettingsApplied = true,
         .registryRebuilt = true},
    };
    for (const EarlyStop& stop : cases) {
        SCOPED_TRACE(stop.label);
        // Each case starts from the same first load, so a default quality or registry left by the
        // previous case cannot decide the result.
        resetTagDatabase();
        // The database reset is not relied on for the logger, which a case with type X has
        // renamed.
        gLogger.init("DIDO_Driver", KorvelLogger::LEVEL_INFO);
        // A first load of two tags on one card.
        load(options("<Drv LogLevel=\"1\" DefaultQuality=\"64\"/>" +
                     settingsOf("<interface Name=\"C\" I2CBus=\"1\" ID=\"0\"/>") +
                     tagsOf(tagElement("First", "DI", 0, "C") + tagElement("Second", "DI", 1, "C"))));
        ASSERT_EQ(Tagcount, 2);
        log.clear();

        load(stop.contents);
        std::vector<std::string> messages = log.messages();
        ASSERT_FALSE(messages.empty());
        // The load logs the file name first, so the reason for the stop is the last message and
        // not the only one.
        EXPECT_EQ(messages.back(), stop.lastMessage);
        EXPECT_EQ(log.count("Total Tags Loaded"), 0u);
        // The tag table is untouched even when the registry was rebuilt. In the "no tags" case the
        // two tags therefore still carry the address of card 1_0, which is no longer registered.
        EXPECT_EQ(Tagcount, 2);
        EXPECT_STREQ(Tag[1].name, "Second");
        EXPECT_EQ(g_DefaultQuality, stop.driverSettingsApplied ? 5 : 64);
        if (stop.registryRebuilt) {
            EXPECT_EQ(g_Interface.size(), 2u);
            EXPECT_EQ(g_Interface.at("3_4").tagCount, 0);
            EXPECT_EQ(GPIOChip.at("-1_7"), 0);
        } else {
            ASSERT_EQ(g_Interface.count("1_0"), 1u);
            EXPECT_EQ(g_Interface.at("1_0").tagCount, 2);
        }
    }
}

TEST_F(ConfigLoaderTest, UnreadablePathsFailToLoad) {
    // The second path is a directory: it exists but holds no document, and it ends in the same
    // error as a missing file.
    for (const std::string& path : {scratch.path() + "/missing.xml", scratch.path()}) {
        SCOPED_TRACE(path);
        log.clear();
        loadDriverXML(path);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"Config file = " + path, "Failed to load XML file"}));
        EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "Failed to load XML file"));
    }
}

TEST_F(ConfigLoaderTest, ShorterLoadKeepsOldEntriesBeyondTagcount) {
    std::string settings = settingsOf("<interface Name=\"C\" I2CBus=\"1\" ID=\"0\"/>");
    load(options(settings + tagsOf(manyTags(5, "C"))));
    ASSERT_EQ(Tagcount, 5);
    load(options(settings + tagsOf(manyTags(3, "C"))));
    // Slots 3 and 4 still hold T3 and T4 from the longer load, so Tagcount is the only sign of
    // where the valid entries end. The interface's own list is rebuilt and counts 3.
    EXPECT_EQ(Tagcount, 3);
    EXPECT_STREQ(Tag[3].name, "T3");
    EXPECT_STREQ(Tag[4].name, "T4");
    EXPECT_EQ(g_Interface.at("1_0").tagCount, 3);
}

TEST_F(ConfigLoaderTest, LogLevelMapping) {
    struct Case {
        const char* attribute;
        int level;
    };
    // Configured levels 1, 2, 3 and 4 become logger levels 1, 0, 2 and 3, and other values become
    // 1. Parsing stops at the first character that is not a digit: 3abc reads as 3, and 0x2 reads
    // as 0, which falls back to 1.
    const std::vector<Case> cases = {
        {.attribute = "LogLevel=\"1\"", .level = 1},   {.attribute = "LogLevel=\"2\"", .level = 0},
        {.attribute = "LogLevel=\"3\"", .level = 2},   {.attribute = "LogLevel=\"4\"", .level = 3},
        {.attribute = "LogLevel=\"7\"", .level = 1},   {.attribute = "LogLevel=\"3abc\"", .level = 2},
        {.attribute = "LogLevel=\"0x2\"", .level = 1}, {.attribute = "", .level = 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        log.clear();
        // There is no <settings>, so the load stops right after the driver settings, which is all
        // this test needs.
        load(options(std::string("<Drv ") + c.attribute + " type=\"Custom\" DefaultQuality=\"64\"/>"));
        EXPECT_EQ(log.count("LogLevel : " + std::to_string(c.level) + ", DriverType = Custom, DefaultQuality : 64"),
                  1u);
        // The logger now runs under the configured name.
        gLogger.error("probe");
        EXPECT_EQ(log.entries().back().name, "Custom");
    }
}

TEST_F(ConfigLoaderTest, LoggerLevelFollowsConfiguration) {
    LogCapture filtered(false);  // replaces the capture that takes every level
    // Level 4 becomes logger level 3, which drops warnings and lets errors through.
    load(options("<Drv LogLevel=\"4\" type=\"Quiet\"/>"));
    gLogger.warn("dropped");
    gLogger.error("kept");
    EXPECT_EQ(filtered.count("dropped"), 0u);
    EXPECT_EQ(filtered.count("kept"), 1u);
    // The logger is shared by the process, so its name and level are put back for the tests that
    // follow.
    gLogger.init("DIDO_Driver", KorvelLogger::LEVEL_INFO);
}

TEST_F(ConfigLoaderTest, DriverWithoutTypeKeepsStartupName) {
    // An earlier test may have left another name, such as Custom, and a <Drv> without a type does
    // not change it.
    gLogger.init("DIDO_Driver", KorvelLogger::LEVEL_INFO);
    load(options("<Drv LogLevel=\"1\"/>" + settingsOf("") + tagsOf(tagElement("A", "DI", 0, "X"))));
    // A <Drv> without DefaultQuality sets the default to 0; it does not keep the 64 in force
    // before.
    EXPECT_EQ(log.count("LogLevel : 1, DriverType = DIDO_Driver, DefaultQuality : 0"), 1u);
    // Interface X does not exist, yet the tag is loaded and counted.
    EXPECT_EQ(Tagcount, 1);
    EXPECT_EQ(log.entries().back().name, "DIDO_Driver");
}

TEST_F(ConfigLoaderTest, DefaultQuality) {
    struct Case {
        const char* drv;
        int defaultQuality;
        uint8_t tagQuality;
    };
    // The setting is kept as an int, but a tag's quality is one byte: 300 becomes 300 - 256 = 44.
    // A missing attribute gives 0, while a missing <Drv> leaves the reset value of 64. Hexadecimal
    // is not understood here, so 0x40 reads as 0.
    const std::vector<Case> cases = {
        {.drv = "<Drv DefaultQuality=\"300\"/>", .defaultQuality = 300, .tagQuality = 44},
        {.drv = "<Drv LogLevel=\"1\"/>", .defaultQuality = 0, .tagQuality = 0},
        {.drv = "", .defaultQuality = 64, .tagQuality = 64},
        {.drv = "<Drv DefaultQuality=\"0x40\"/>", .defaultQuality = 0, .tagQuality = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drv);
        // Needed for the case without <Drv>, which would otherwise see the 0 left by the case
        // before it.
        resetTagDatabase();
        load(options(std::string(c.drv) + settingsOf("") + tagsOf(tagElement("A", "DI", 0, "none"))));
        EXPECT_EQ(g_DefaultQuality, c.defaultQuality);
        EXPECT_EQ(readTagLive(0).quality, c.tagQuality);
    }
}

TEST_F(ConfigLoaderTest, NumberParsingRules) {
    // Interface addresses accept a 0x or 0X prefix and leading blanks, so this key is 1_2. Tag
    // numbers are decimal and end at the first other character: Pin 0x1 gives 0, " 12abc" gives
    // 12, "x" gives 0, and the missing Log gives 0.
    load(options(settingsOf("<interface Name=\"H\" I2CBus=\"0x1\" ID=\" 0X2\"/>") +
                 tagsOf("<Tag Name=\"A\" Type=\"DI\" Pin=\"0x1\" Quality=\" 12abc\" Retain=\"-3\" Init=\"x\" "
                        "interface=\"H\"/>")));
    ASSERT_EQ(g_Interface.count("1_2"), 1u);
    EXPECT_EQ(Tag[0].i2cBus, 1);
    EXPECT_EQ(Tag[0].id, 2);
    EXPECT_EQ(Tag[0].pin, 0);
    EXPECT_EQ(Tag[0].cfgQuality, 12);
    EXPECT_EQ(Tag[0].cfgRetain, -3);
    EXPECT_EQ(Tag[0].cfgInit, 0);
    EXPECT_EQ(Tag[0].cfgLog, 0);
}

TEST_F(ConfigLoaderTest, TextFieldsAreCut) {
    std::string longInterface(60, 'i');
    std::string longName(70, 'n');
    load(options(settingsOf("<interface Name=\"" + longInterface + "\" I2CBus=\"2\" ID=\"3\"/>") +
                 tagsOf("<Tag Name=\"" + longName + "\" Type=\"INPUT\" Pin=\"4\" interface=\"" + longInterface +
                        "\"/><Tag Name=\"b\" Type=\"do\" interface=\"" + longInterface + "\"/>")));
    // A name keeps 49 characters, a type 4 and an interface name 39.
    EXPECT_EQ(std::string(Tag[0].name), longName.substr(0, 49));
    EXPECT_STREQ(Tag[0].type, "INPU");
    EXPECT_FALSE(isOutputType(Tag[0].type));
    // The type comparison is case-sensitive: "do" is not an output.
    EXPECT_FALSE(isOutputType(Tag[1].type));
    EXPECT_EQ(std::string(Tag[0].interfaceName), longInterface.substr(0, 39));
    // The 60-character interface name is still found although the tag stores only 39 characters of
    // it.
    EXPECT_EQ(Tag[0].i2cBus, 2);
    // Both tags are listed on the card, so a type that is neither DI nor DO does not keep a tag
    // out.
    EXPECT_EQ(g_Interface.at("2_3").tagCount, 2);
    EXPECT_EQ(log.count("Tag:" + longName.substr(0, 49) + " Type:INPU Pin:4 Interface:" + longInterface.substr(0, 39) +
                        " Bus:2 ID:3"),
              1u);
}

TEST_F(ConfigLoaderTest, TagLimits) {
    std::string settings = settingsOf("<interface Name=\"C\" I2CBus=\"1\" ID=\"0\"/>");
    load(options(settings + tagsOf(manyTags(129, "C"))));
    EXPECT_EQ(Tagcount, 129);
    // An interface lists 128 tags. The 129th is reported as overflow but stays in the tag table
    // with its bus and ID filled in, as the checks below show.
    EXPECT_EQ(g_Interface.at("1_0").tagCount, 128);
    EXPECT_EQ(log.matching("Tag overflow").size(), 1u);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "Tag overflow in interface 1_0"));
    EXPECT_EQ(Tag[128].i2cBus, 1);
    EXPECT_EQ(Tag[128].id, 0);

    log.clear();
    std::string cards;
    for (int card = 0; card < 5; ++card)
        cards += "<interface Name=\"C" + std::to_string(card) + "\" I2CBus=\"1\" ID=\"" + std::to_string(card) + "\"/>";
    std::string tags;
    // Five cards of 121 tags make 605, over the table's limit of 600. The first four cards take
    // 484, which leaves 116 for the last, and no card reaches its own limit of 128.
    for (int card = 0; card < 5; ++card) tags += manyTags(121, "C" + std::to_string(card));
    load(options(settingsOf(cards) + tagsOf(tags)));
    EXPECT_EQ(Tagcount, 600);
    EXPECT_EQ(log.messages().back(), "Total Tags Loaded = 600");
    EXPECT_EQ(g_Interface.at("1_4").tagCount, 116);
}

TEST_F(ConfigLoaderTest, InterfaceLookupRules) {
    load(options(settingsOf("<interface I2CBus=\"1\" ID=\"5\"/>"  // no Name: skipped silently
                            "<interface Name=\"A\" I2CBus=\"1\" ID=\"0\"/>"
                            "<interface Name=\"B\" I2CBus=\"1\" ID=\"0\"/>"  // same key as A
                            "<interface Name=\"C\" I2CBus=\"1\" ID=\"1\"/>"
                            "<interface Name=\"C\" I2CBus=\"1\" ID=\"2\"/>"  // same name: later wins
                            "<interface Name=\"OnBoard\" I2CBus=\"-1\" ID=\"3\"/>"
                            "<other Name=\"Z\" I2CBus=\"9\" ID=\"9\"/>") +
                 tagsOf(tagElement("a", "DI", 0, "A") + tagElement("b", "DI", 1, "B") + tagElement("c", "DI", 2, "C") +
                        tagElement("lost", "DI", 3, "Z") + "<Tag Name=\"free\" Type=\"DO\" Pin=\"7\"/>" +
                        tagElement("s", "DI.s", 4, "A"))));
    // The keys are 1_0 (shared by A and B), 1_1, 1_2 and -1_3. The nameless interface and the
    // <other> element add nothing.
    EXPECT_EQ(g_Interface.size(), 4u);
    EXPECT_EQ(g_Interface.count("1_5"), 0u);
    // Tags a and b meet here through different names for the same key. Tag s also names A but is a
    // DI.s tag, so it is not listed.
    EXPECT_EQ(g_Interface.at("1_0").tagCount, 2);
    // The first C stays registered, but tags that name C go to the later one, 1_2.
    EXPECT_EQ(g_Interface.at("1_1").tagCount, 0);
    EXPECT_EQ(g_Interface.at("1_2").tagCount, 1);
    EXPECT_EQ(GPIOChip.at("-1_3"), 0);
    EXPECT_EQ(g_Interface.at("-1_3").gpioChip, 0);
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "Interface Z not found for tag lost"));
    // An unknown interface leaves bus and ID at -1, while the tag keeps the name it asked for. A
    // tag without the attribute ends up the same way with an empty name.
    EXPECT_EQ(Tag[3].i2cBus, -1);
    EXPECT_EQ(Tag[3].id, -1);
    EXPECT_STREQ(Tag[3].interfaceName, "Z");
    EXPECT_EQ(Tag[4].i2cBus, -1);
    EXPECT_STREQ(Tag[4].interfaceName, "");
    EXPECT_EQ(log.count("Tag:free Type:DO Pin:7 Interface: Bus:-1 ID:-1"), 1u);
    EXPECT_EQ(Tag[5].i2cBus, 1);
    // Tags whose interface was not resolved count as well.
    EXPECT_EQ(Tagcount, 6);
}

TEST_F(ConfigLoaderTest, EmptySettingsEmptiesRegistry) {
    load(options(settingsOf("<interface Name=\"A\" I2CBus=\"1\" ID=\"0\"/>") + tagsOf(tagElement("a", "DI", 0, "A"))));
    ASSERT_EQ(g_Interface.size(), 1u);
    // Entered by hand, because the load itself adds no entry for an I2C card.
    GPIOChip["1_0"] = 4;
    // <settings> is present but empty, so the load does not stop there: it clears the registry and
    // goes on to the tags.
    load(options(settingsOf("") + tagsOf(tagElement("a", "DI", 0, "A"))));
    EXPECT_TRUE(g_Interface.empty());
    EXPECT_EQ(GPIOChip.at("1_0"), 4);  // the chip map is never emptied
    EXPECT_TRUE(log.has(KorvelLogger::LEVEL_ERROR, "Interface A not found for tag a"));
}

TEST_F(ConfigLoaderTest, EntitiesAndWhitespaceInValues) {
    // Entities are decoded and blanks kept in both places, so the tag finds its interface under
    // the exact name " A&B ". Trimming on one side only would break the match.
    load(options(settingsOf("<interface Name=\" A&amp;B \" I2CBus=\"1\" ID=\"0\"/>") +
                 tagsOf(tagElement("x&lt;y", "DI", 0, " A&amp;B "))));
    EXPECT_STREQ(Tag[0].name, "x<y");
    EXPECT_STREQ(Tag[0].interfaceName, " A&B ");
    EXPECT_EQ(g_Interface.at("1_0").tagCount, 1);
}

}  // namespace
