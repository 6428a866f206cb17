// Every declared optional attribute is documented where an integrator looks
// (the README's table, `dido-host --help`), known to the fuzz dictionary, and
// shown by the console's tag listing and by --check when a configuration sets
// it. The checked-in copies are what the generator prints. A new declaration
// missing from any of them fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "AttributeDocs.h"
#include "AttributeHelp.h"
#include "ConsoleProcess.h"
#include "LineSink.h"
#include "Reporter.h"
#include "TagList.h"
#include "tagdb/Attributes.h"
#include "vboard/test_board.h"

namespace {

std::string fileText(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A value each declaration accepts, so that the configuration loads without a warning.
std::string goodValue(const AttributeDeclaration& declaration) {
    switch (declaration.kind) {
        case AttributeKind::flag: return "0";
        case AttributeKind::enumeration: return declaration.words.empty() ? "" : declaration.words[0];
        case AttributeKind::tagReference: return "In0";
        case AttributeKind::path: return "/tmp";
        case AttributeKind::integer: break;
    }
    return std::to_string(declaration.low);
}

// Every declared attribute that may stand on Drv, set there, with a plain input card and tag.
std::string everyAttributeOnDrv() {
    std::string drv;
    for (const AttributeDeclaration& declaration : declaredAttributes())
        if (declaration.elements & kOnDrv)
            drv += " " + std::string(declaration.name) + "=\"" + goodValue(declaration) + "\"";
    return "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\"" + drv +
           "/><settings><interface Name=\"C1\" I2CBus=\"1\" ID=\"0\"/></settings>"
           "<Tags><Tag Name=\"In0\" Type=\"DI\" Pin=\"0\" interface=\"C1\"/></Tags></Options>\n";
}

std::vector<std::string> listingLines(const host::TagList& list, bool json) {
    std::FILE* out = std::tmpfile();
    {
        host::LineSink sink(out);
        host::Reporter(sink, json).tagTable(list);
    }
    std::rewind(out);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) lines.emplace_back(buffer);
    std::fclose(out);
    return lines;
}

// The generated regions of the README, the console README and the fuzz
// dictionary are exactly what scripts/generate-attribute-docs.sh writes.
TEST(AttributeDeclarations, CheckedInCopiesAreWhatTheGeneratorWrites) {
    for (const host::GeneratedRegion& region : host::generatedRegions()) {
        const std::string text = fileText(PROJECT_DIR "/" + std::string(region.file));
        const std::optional<std::string> content = host::generatedContent(text, region);
        ASSERT_TRUE(content) << region.file << " lacks its generated region's markers";
        EXPECT_EQ(*content, region.generate())
            << region.file << " differs from the declarations: run scripts/generate-attribute-docs.sh";
    }
    ConsoleRun run = runConsole({DIDO_ATTRIBUTES, "--markdown"});
    EXPECT_EQ(run.status, 0);
    std::string printed;
    for (const std::string& line : run.out) printed += line + "\n";
    EXPECT_EQ(printed, host::attributeMarkdownTable());
}

// Only the lines between the markers are replaced; a file without them is refused.
TEST(AttributeDeclarations, RegeneratingReplacesOnlyTheMarkedLines) {
    const host::GeneratedRegion region{"any", "# ", [] { return std::string("\"New=\"\n"); }};
    const std::string marked = std::string("\"Name=\"\n# ") + host::kGeneratedBegin + " note\n\"Old=\"\n\"Gone=\"\n# " +
                               host::kGeneratedEnd + "\n\"Kept=\"\n";
    EXPECT_EQ(host::withRegionGenerated(marked, region), std::string("\"Name=\"\n# ") + host::kGeneratedBegin +
                                                             " note\n\"New=\"\n# " + host::kGeneratedEnd +
                                                             "\n\"Kept=\"\n");
    EXPECT_EQ(host::generatedContent(marked, region), std::string("\"Old=\"\n\"Gone=\"\n"));
    const std::string endFirst =
        std::string("# ") + host::kGeneratedEnd + "\n# " + host::kGeneratedBegin + "\n\"Old=\"\n";
    for (const std::string& text : {std::string("\"Name=\"\n"), endFirst,
                                    std::string("<!-- ") + host::kGeneratedBegin + " -->\n<!-- " + host::kGeneratedEnd})
        EXPECT_EQ(host::withRegionGenerated(text, region), std::nullopt) << text;
}

// The column that shows `name`'s effect, or null.
const host::TagColumn* columnShowing(const std::string& name) {
    for (const host::TagColumn& column : host::optionalTagColumns()) {
        std::istringstream names(column.attributes);
        for (std::string shown; names >> shown;)
            if (shown == name) return &column;
    }
    return nullptr;
}

// `declaration` alone, set on a Tag: the listing's text and JSON and --check's
// tag row gain the column that shows it.
void tagAttributeIsShown(const AttributeDeclaration& declaration, vboard::TestBoard& board) {
    SCOPED_TRACE(declaration.name);
    const host::TagColumn* column = columnShowing(declaration.name);
    ASSERT_NE(column, nullptr) << "no column shows it";
    const std::string path = board.dir() + "/tag_attribute.xml";
    std::ofstream(path) << "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\"/><settings>"
                           "<interface Name=\"C1\" I2CBus=\"1\" ID=\"0\"/></settings><Tags>"
                           "<Tag Name=\"In0\" Type=\"DI\" Pin=\"0\" interface=\"C1\"/><Tag Name=\"In1\" Type=\"DI\" "
                           "Pin=\"1\" interface=\"C1\" "
                        << declaration.name << "=\"" << goodValue(declaration) << "\"/></Tags></Options>\n";
    std::string error;
    auto list = host::loadTagList(path, error);
    ASSERT_TRUE(list) << error;
    const std::vector<std::string> text = listingLines(*list, false);
    ASSERT_GE(text.size(), 3u);
    EXPECT_NE(text[1].find("  " + column->header + " "), std::string::npos) << text[1];
    const std::vector<std::string> json = listingLines(*list, true);
    ASSERT_EQ(json.size(), 1u);
    host::JsonObject expected;
    column->json(expected, list->tags[1]);
    const std::string fields = expected.str();
    ASSERT_GT(fields.size(), 2u) << "the column adds no JSON field";
    EXPECT_NE(json[0].find(fields.substr(1, fields.size() - 2)), std::string::npos) << json[0];
    ConsoleRun check = runConsole(onBoard({"--check", path}));
    std::string row;
    for (const std::string& line : check.out)
        if (line.rfind("         tag", 0) == 0 && line.find(" In1 ") != std::string::npos) row = line;
    EXPECT_NE(row.find(column->header + " " + column->text(list->tags[1])), std::string::npos) << row;
}

TEST(AttributeDeclarations, EveryOneIsInTheReadmeTableTheHelpAndTheFuzzDictionary) {
    const std::string readme = fileText(PROJECT_DIR "/README.md");
    const std::string dictionary = fileText(PROJECT_DIR "/tests/fuzz/config.dict");
    const std::string help = host::attributeHelpText();
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(dictionary.empty());
    for (const AttributeDeclaration& declaration : declaredAttributes()) {
        host::AttributeFacts facts = host::attributeFacts(declaration);
        const std::string row = "| `" + std::string(declaration.name) + "` | " + facts.elements + " | " + facts.values +
                                " | " + facts.absent + " | " + declaration.meaning + " |";
        EXPECT_NE(readme.find(row), std::string::npos) << "README.md lacks the row\n" << row;
        EXPECT_NE(dictionary.find("\"" + std::string(declaration.name) + "=\""), std::string::npos)
            << declaration.name << " is not in tests/fuzz/config.dict";
        EXPECT_NE(help.find("  " + std::string(declaration.name) + " "), std::string::npos) << declaration.name;
        EXPECT_NE(help.find(declaration.meaning), std::string::npos) << declaration.name;
        EXPECT_NE(help.find(facts.values + "; absent: " + facts.absent), std::string::npos) << declaration.name;
    }
    ConsoleRun run = runConsole({DIDO_HOST, "--help"});
    EXPECT_EQ(run.status, 0);
    std::string printed;
    for (const std::string& line : run.out) printed += line + "\n";
    EXPECT_NE(printed.find(help), std::string::npos) << printed;
}

// The console's listing names every attribute set on Drv, in text and JSON; each
// one a tag can carry, set on a tag alone, brings a column showing its effect
// to the listing, its JSON and --check.
TEST(AttributeDeclarations, EveryOneIsShownByTheConsolesListingAndTheCheck) {
    const std::string path = ::testing::TempDir() + "every_attribute.xml";
    std::ofstream(path) << everyAttributeOnDrv();
    std::string error;
    auto list = host::loadTagList(path, error);
    ASSERT_TRUE(list) << error;
    const std::vector<std::string> text = listingLines(*list, false);
    const std::vector<std::string> json = listingLines(*list, true);
    ASSERT_EQ(json.size(), 1u);
    std::string settingsLine;
    for (const std::string& line : text)
        if (line.rfind("  settings  ", 0) == 0) settingsLine = line;

    for (const AttributeDeclaration& declaration : declaredAttributes()) {
        const std::string name = declaration.name;
        // A Tag's own attribute (Interlock, Invert) has no place in the Drv's settings.
        if (!(declaration.elements & kOnDrv)) continue;
        EXPECT_NE(settingsLine.find(name + " "), std::string::npos) << name << "\n" << settingsLine;
        EXPECT_NE(json[0].find("\"" + name + "\":"), std::string::npos) << name << "\n" << json[0];
    }

    vboard::TestBoard board;
    board.addChip(4, "1-0020", 16);
    for (const AttributeDeclaration& declaration : declaredAttributes())
        if (declaration.elements & kOnTag) tagAttributeIsShown(declaration, board);
    const std::string onBoardPath = board.dir() + "/every.xml";
    std::ofstream(onBoardPath) << everyAttributeOnDrv();
    ConsoleRun check = runConsole(onBoard({"--check", onBoardPath}));
    EXPECT_EQ(check.status, 0);
    std::string checkSettings;
    for (const std::string& line : check.out)
        if (line.rfind("settings ", 0) == 0) checkSettings = line;
    for (const AttributeDeclaration& declaration : declaredAttributes())
        if (declaration.elements & kOnDrv) {
            EXPECT_NE(checkSettings.find(std::string(declaration.name) + " "), std::string::npos) << declaration.name;
        }
}

}  // namespace
