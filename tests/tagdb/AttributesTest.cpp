// The strict reading of the optional attributes, the nearest known name of an
// unknown one, and what a load reports about both.
#include <gtest/gtest.h>

#include <cctype>

#include "TagDbFixture.h"
#include "tagdb/Attributes.h"
#include "tagdb/ConfigReport.h"
#include "tagdb/TagAttributeSettings.h"

namespace {

TEST(AttributeValues, OnlyPlainDecimalsInRangeFlagsAndListedWordsAreTaken) {
    constexpr const char* kWords[] = {"low", "high"};
    const AttributeDeclaration integer{"Count", kOnTag, AttributeKind::integer, -5, 100, 7, true, "ms", "", ""};
    const AttributeDeclaration refused{"Prio", kOnDrv, AttributeKind::integer,  1, 99, 0, false, "",
                                       "",     "",     OutOfRange::defaultValue};
    const AttributeDeclaration flag{"Mode", kOnDrv, AttributeKind::flag, 0, 1, 0, false, "", "", ""};
    const AttributeDeclaration words{"Edge", kOnTag, AttributeKind::enumeration, 0,     1, 0, false, "",
                                     "",     "",     OutOfRange::nearestBound,   kWords};
    struct Case {
        const AttributeDeclaration* declaration;
        const char* text;
        int64_t value;  // with the fallback 3
        ValueProblem problem;
    };
    const Case cases[] = {
        {&integer, "42", 42, ValueProblem::none},
        {&integer, "-5", -5, ValueProblem::none},
        {&integer, "007", 7, ValueProblem::none},
        {&integer, "101", 100, ValueProblem::outOfRange},
        {&integer, "-6", -5, ValueProblem::outOfRange},
        {&integer, "18446744073709551617", 100, ValueProblem::outOfRange},
        {&integer, "-18446744073709551617", -5, ValueProblem::outOfRange},
        {&integer, "abc", 3, ValueProblem::unreadable},
        {&integer, "0x20", 3, ValueProblem::unreadable},
        {&integer, "1e3", 3, ValueProblem::unreadable},
        {&integer, "12ms", 3, ValueProblem::unreadable},
        {&integer, " 1", 3, ValueProblem::unreadable},
        {&integer, "1 ", 3, ValueProblem::unreadable},
        {&integer, "+1", 3, ValueProblem::unreadable},
        {&integer, "", 3, ValueProblem::unreadable},
        {&integer, "--1", 3, ValueProblem::unreadable},
        {&refused, "100", 0, ValueProblem::outOfRange},
        {&refused, "4294967297", 0, ValueProblem::outOfRange},
        {&flag, "1", 1, ValueProblem::none},
        {&flag, "0", 0, ValueProblem::none},
        {&flag, "2", 0, ValueProblem::unreadable},
        {&flag, "yes", 0, ValueProblem::unreadable},
        {&flag, "01", 0, ValueProblem::unreadable},
        {&words, "high", 1, ValueProblem::none},
        {&words, "High", 3, ValueProblem::unreadable},
    };
    for (const Case& c : cases) {
        AttributeValue got = parseAttributeValue(*c.declaration, c.text, 3);
        EXPECT_EQ(got.value, c.value) << c.declaration->name << "=\"" << c.text << "\"";
        EXPECT_EQ(got.problem, c.problem) << c.declaration->name << "=\"" << c.text << "\"";
    }
    EXPECT_EQ(attributeValueWarning(words, "Tag T", "High", {3, ValueProblem::unreadable}),
              "Edge=\"High\" on Tag T is none of low, high, using 3");
    EXPECT_EQ(attributeValueWarning(integer, "Tag T", "x", {3, ValueProblem::unreadable}),
              "Count=\"x\" on Tag T is not a plain decimal integer, using 3");
}

TEST(AttributeValues, ATagReferenceNamesALoadedTag) {
    const AttributeDeclaration follows{"Follows", kOnTag, AttributeKind::tagReference, 0, 0, -1, false, "", "", ""};
    const TagResolver tags = [](std::string_view name) -> std::optional<int64_t> {
        if (name == "Door") return 4;
        return std::nullopt;
    };
    EXPECT_EQ(parseAttributeValue(follows, "Door", -1, tags).value, 4);
    AttributeValue missing = parseAttributeValue(follows, "door", -1, tags);
    EXPECT_EQ(missing.value, -1);
    EXPECT_EQ(missing.problem, ValueProblem::unreadable);
    EXPECT_EQ(parseAttributeValue(follows, "Door", -1).problem, ValueProblem::unreadable);
    EXPECT_EQ(attributeValueWarning(follows, "Tag T", "door", missing),
              "Follows=\"door\" on Tag T is the Name of no tag, using -1");
    EXPECT_EQ(attributeValueText(follows, 4), "tag 4");
}

TEST(AttributeNames, AnUnknownNameGetsTheNearestKnownOne) {
    struct Case {
        const char* unknown;
        AttributeElement element;
        const char* nearest;
    };
    const Case cases[] = {
        {"Debounse", kOnTag, "Debounce"},
        {"debounce", kOnInterface, "Debounce"},
        {"ChaterCount", kOnDrv, "ChatterCount"},
        {"InputEvent", kOnDrv, "InputEvents"},
        {"Pins", kOnTag, "Pin"},
        {"Interface", kOnTag, "interface"},
        {"loglevel", kOnDrv, "LogLevel"},
        {"InputEvents", kOnTag, "InputEvents"},  // a Drv attribute put on a Tag
        {"Zyxwvut", kOnTag, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(nearestAttributeName(c.unknown, c.element), c.nearest) << c.unknown;
}

// Every declared attribute is a suggestion, on each element it may stand on and
// misplaced on another: the table is the one list of names.
TEST(AttributeNames, EveryDeclaredNameIsSuggestedForItsSlips) {
    for (const AttributeDeclaration& declaration : declaredAttributes()) {
        const std::string name = declaration.name;
        std::string lowered = name;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string doubled = name.substr(0, 1) + name;
        for (AttributeElement element : {kOnDrv, kOnInterface, kOnTag}) {
            SCOPED_TRACE(name + " on element " + std::to_string(element));
            EXPECT_EQ(nearestAttributeName(lowered, element), name);
            if (declaration.elements & element) {
                EXPECT_EQ(nearestAttributeName(doubled, element), name);
            }
        }
    }
}

// One rule for every per-tag setting: Tag over its interface (the last of a
// Name) over Drv, each element read only where the attribute may stand, a bad
// value warned about and leaving the inherited setting.
TEST(TagAttributeSettings, EachTagGetsTheMostSpecificReadableValue) {
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<Options><Drv Debounce=\"10\" Invert=\"1\"/><settings>"
                             "<interface Name=\"C1\" Debounce=\"abc\" Invert=\"1\"/>"
                             "<interface Name=\"C2\" Debounce=\"30\"/><interface Name=\"C2\" Debounce=\"5\"/>"
                             "<interface Debounce=\"7\"/></settings><Tags>"
                             "<Tag Name=\"T0\" interface=\"C1\" Invert=\"1\" Interlock=\"T3\"/>"
                             "<Tag Name=\"T1\" interface=\"C2\" Interlock=\"Nobody\"/>"
                             "<Tag Name=\"T2\" interface=\"C2\" Debounce=\"99999\"/>"
                             "<Tag Name=\"T3\" interface=\"C9\" Invert=\"yes\"/>"
                             "<Tag Name=\"T4\" Debounce=\"1\"/></Tags></Options>"),
              tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement& options = *document.FirstChildElement("Options");
    std::vector<std::string> warnings;
    const AttributeWarning warn = [&](const std::string& text) { warnings.push_back(text); };
    const TagResolver names = [](std::string_view name) -> std::optional<int64_t> {
        if (name.size() == 2 && name[0] == 'T') return name[1] - '0';
        return std::nullopt;
    };
    EXPECT_EQ(resolveTagAttribute(options, *findDeclaredAttribute("Debounce"), 4, warn),
              (std::vector<int64_t>{10, 5, 60000, 10}));
    EXPECT_EQ(resolveTagAttribute(options, *findDeclaredAttribute("Invert"), 5, warn),
              (std::vector<int64_t>{1, 0, 0, 0, 0}));
    EXPECT_EQ(resolveTagAttribute(options, *findDeclaredAttribute("Interlock"), 5, warn, names),
              (std::vector<int64_t>{3, -1, -1, -1, -1}));
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "[FILTER] Debounce=\"abc\" on interface C1 is not a plain decimal integer, using 10",
                            "[FILTER] Debounce=\"99999\" on Tag T2 is outside 0..60000, using 60000",
                            "Invert=\"yes\" on Tag T3 is neither 1 nor 0, using 0: the mode is off",
                            "[INTERLOCK] Interlock=\"Nobody\" on Tag T1 is the Name of no tag, using -1",
                        }));
}

class ConfigReportTest : public TagDbTest {};

TEST_F(ConfigReportTest, ALoadReportsTheOptionalAndUnknownAttributesItMet) {
    ScratchDir scratch;
    std::string path =
        scratch.write("c.xml",
                      "<Options><Drv LogLevel=\"1\" type=\"T\" InputEvents=\"1\" Debounse=\"3\"/><settings>"
                      "<interface Name=\"C1\" I2CBus=\"1\" ID=\"0\" ChatterCount=\"2\" ScanPriority=\"5\"/>"
                      "<interface I2CBus=\"1\" ID=\"1\"/></settings><Tags>"
                      "<Tag Name=\"A\" Type=\"DI\" Pin=\"0\" interface=\"C1\" Debounce=\"abc\"/>"
                      "<Tag Name=\"B\" Type=\"DI\" Pin=\"1\"/></Tags></Options>");
    ConfigReport report;
    loadDriverConfiguration(path, &report);
    EXPECT_EQ(report.stage, ConfigReport::Stage::loaded);
    ASSERT_EQ(report.declared.size(), 3u);
    EXPECT_STREQ(report.declared[0].declaration->name, "InputEvents");
    EXPECT_EQ(report.declared[0].where, "Drv");
    EXPECT_EQ(report.declared[0].value.value, 1);
    EXPECT_EQ(report.declared[2].where, "Tag A");
    EXPECT_EQ(report.declared[2].tagIndex, 0);
    EXPECT_EQ(report.declared[2].value.problem, ValueProblem::unreadable);
    ASSERT_EQ(report.unknown.size(), 2u);
    EXPECT_EQ(report.unknown[0].name, "Debounse");
    EXPECT_EQ(report.unknown[0].nearest, "Debounce");
    // ScanPriority is known, but not on an interface.
    EXPECT_EQ(report.unknown[1].where, "interface C1");
    EXPECT_EQ(report.unknown[1].nearest, "ScanPriority");
    ASSERT_EQ(report.interfaces.size(), 1u);
    EXPECT_EQ(report.unnamedInterfaces, 1);
    ASSERT_EQ(report.tagInterface.size(), 2u);
    EXPECT_EQ(report.tagInterface[0], "C1");
    EXPECT_FALSE(report.tagInterface[1]);
    EXPECT_TRUE(report.uses({"ChatterCount"}));
    EXPECT_FALSE(report.uses({"HeldOutputs"}));

    ConfigReport broken;
    loadDriverConfiguration(scratch.write("b.xml", "<Options><Tags>"), &broken);
    EXPECT_EQ(broken.stage, ConfigReport::Stage::notXml);
    EXPECT_FALSE(broken.parseError.empty());
}

}  // namespace
