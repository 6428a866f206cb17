// dido-host --check on a virtual board: a row for every kind of finding, the
// exit status, and a board left as it was (lines free, outputs untouched).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ConsoleProcess.h"
#include "StandardCards.h"
#include "vboard/test_board.h"

namespace {

const std::string kDemo = EXAMPLES_DIR "/demo.xml";
const std::string kExample = EXAMPLES_DIR "/example.xml";

// Returns the first line that holds all the parts as substrings, in no particular order, or an
// empty string when there is none. Tests therefore compare with "": EXPECT_NE means the row
// exists, EXPECT_EQ that it is absent. A short name is given with spaces, such as " M ", so that
// the letter inside another word does not match.
std::string lineWith(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    for (const std::string& line : lines) {
        bool all = true;
        for (const std::string& part : parts) all = all && contains(line, part);
        if (all) return line;
    }
    return "";
}

// Puts the whole output into a failure message, one line each, since a missing row says little
// without its neighbours.
std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// googletest constructs the fixture anew for each test, so each one starts with its own board and
// adds the chips it needs. Configuration files go into the board's directory.
class CheckOnBoard : public ::testing::Test {
protected:
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned and a child process opens it. A second call with the same name
    // replaces the contents.
    std::string writeFile(const std::string& name, const std::string& text) {
        std::string path = board.dir() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // Written out: the check's cases include elements the builder never writes.
    static std::string config(const std::string& interfaces, const std::string& tags) {
        return "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\"/><settings>" + interfaces +
               "</settings><Tags>" + tags + "</Tags></Options>\n";
    }

    vboard::TestBoard board;
};

// The demo's own cards: every interface has its chip, every input line is free.
TEST_F(CheckOnBoard, UsableConfigurationExitsZeroAndLeavesTheBoardAsItWas) {
    addStandardCards(board);
    board.setInput(4, 1, 0);
    ConsoleRun run = runConsole(onBoard({"--check", kDemo}));
    ASSERT_EQ(run.status, 0) << joinedLines(run.out) << run.err;
    // A card is found by its chip label. The key 1_0 means bus 1, ID 0 and belongs to label
    // 1-0020; ID 2 belongs to 1-0022. The ID is thus added to hexadecimal 20, and the rows below
    // tie each key to the chip with that label.
    EXPECT_NE(lineWith(run.out, {"card", "1_0", "DI1 (bus 1, ID 0)", "inputs", "gpiochip4 [1-0020] (16 lines)"}), "");
    EXPECT_NE(lineWith(run.out, {"card", "1_2", "DOX", "outputs", "gpiochip6 [1-0022] (16 lines)"}), "");
    EXPECT_NE(lineWith(run.out, {"card", "-1_-2", "on-board outputs", "gpiochip0 [pinctrl] (32 lines)"}), "");
    EXPECT_NE(lineWith(run.out, {"tag", "1", "BreakerTrip", "DI", "pin 1", "input, can be requested"}), "");
    EXPECT_NE(lineWith(run.out, {"tag", "6", "Siren", "DO", "output (not driven by the check)"}), "");
    EXPECT_NE(lineWith(run.out, {"tag", "5", "Card2State", "DI.s", "never read"}), "");
    EXPECT_TRUE(contains(run.out.back(), "verdict  usable: 4 interfaces, 9 tags")) << run.out.back();
    EXPECT_TRUE(run.err.empty()) << run.err;  // the loader's log is the check's, not the terminal's
    // The console has exited by now, so a line still requested here would be one the board did not
    // see released.
    for (int line : {0, 1, 2}) EXPECT_FALSE(board.isRequested(4, line)) << "line " << line << " released";
    // Chips 0 and 6 carry the demo's outputs. Direction and level are both tested, because a line
    // driven to 1 would look untouched by its level alone.
    for (int chip : {0, 6}) {
        for (int line = 0; line < 16; ++line) {
            EXPECT_FALSE(board.isOutput(chip, line)) << "chip " << chip << " line " << line << " never driven";
            EXPECT_EQ(board.level(chip, line), 1);
        }
    }

    // The same board serves a second run, which succeeds only if the first one left the lines
    // free.
    ConsoleRun json = runConsole(onBoard({"--check", "--json", kDemo}));
    ASSERT_EQ(json.status, 0);
    // With --json the whole report is one object on one line, and the ASSERT guards the access to
    // json.out[0] below.
    ASSERT_EQ(json.out.size(), 1u) << joinedLines(json.out);
    const std::string& object = json.out[0];
    // rfind with position 0 can match only at the start, so this checks the object's prefix,
    // including the order of its first keys.
    EXPECT_EQ(object.rfind("{\"event\":\"check\",\"config\":\"" + kDemo + "\",\"tags\":9,", 0), 0u) << object;
    EXPECT_TRUE(contains(object,
                         "{\"key\":\"1_0\",\"names\":[\"DI1\"],\"bus\":1,\"id\":0,\"role\":\"inputs\","
                         "\"chip\":{\"number\":4,\"label\":\"1-0020\",\"lines\":16}"))
        << object;
    EXPECT_TRUE(contains(object, "\"problems\":0,\"verdict\":\"usable: 4 interfaces, 9 tags\",\"exit\":0}")) << object;
}

// With InputEvents="1" each input card's row says how the driver will read
// it, as its start decides: edge events, or polled where the chip has no
// interrupt. Without the attribute no row says anything of it.
TEST_F(CheckOnBoard, WithInputEventsEachInputCardSaysHowItsLinesAreRead) {
    addStandardCards(board);
    board.setNoIrq(5);
    const std::string cards =
        "<interface Name=\"DI1\" I2CBus=\"1\" ID=\"0\"/><interface Name=\"DI2\" I2CBus=\"1\" ID=\"1\"/>";
    const std::string inputs =
        "<Tag Name=\"A\" Type=\"DI\" Pin=\"0\" interface=\"DI1\"/>"
        "<Tag Name=\"B\" Type=\"DI\" Pin=\"0\" interface=\"DI2\"/>";
    std::string events = config(cards, inputs);
    const std::string quality = "DefaultQuality=\"64\"";
    events.replace(events.find(quality), quality.size(), quality + " InputEvents=\"1\"");
    const std::string path = writeFile("events.xml", events);
    ConsoleRun run = runConsole(onBoard({"--check", path}));
    ASSERT_EQ(run.status, 0) << joinedLines(run.out) << run.err;
    EXPECT_NE(lineWith(run.out, {"mode", "edge events: the card's interrupt wakes the scan thread"}), "")
        << joinedLines(run.out);
    EXPECT_NE(lineWith(run.out, {"mode", "polled every 5 ms: the chip gives no edge events (errno 6"}), "")
        << joinedLines(run.out);
    for (int chip : {4, 5}) EXPECT_FALSE(board.isRequested(chip, 0)) << "chip " << chip << " line 0 released";
    ConsoleRun json = runConsole(onBoard({"--check", "--json", path}));
    ASSERT_EQ(json.out.size(), 1u) << joinedLines(json.out);
    EXPECT_TRUE(contains(json.out[0], "\"line_mode\":\"edge events: the card's interrupt wakes")) << json.out[0];

    ConsoleRun plain = runConsole(onBoard({"--check", writeFile("plain.xml", config(cards, inputs))}));
    ASSERT_EQ(plain.status, 0) << joinedLines(plain.out);
    EXPECT_EQ(lineWith(plain.out, {"mode "}), "") << joinedLines(plain.out);
}

TEST_F(CheckOnBoard, EveryKindOfProblemHasItsRow) {
    board.addChip(0, "pinctrl", 32);
    board.addChip(3, "1-0023", 16);  // labelled like a card, numbered below 4
    board.addChip(4, "1-0020", 16);
    board.addChip(5, "1-0021", 16);
    board.addChip(6, "1-0022", 16);
    board.addChip(7, "1-0024", 16);
    board.addChip(8, "1-0025", 16);
    board.addChip(9, "1-0026", 16);  // not configured
    // Chip 5 has label 1-0021, which is the card Mute with ID 1. It stays in the listing but no
    // longer answers, which gives tag E its "Input/output error" row.
    board.pull(5);
    // Most interfaces stand for one fault each. Beyond has a good pin 0 and a pin 20 on a 16-line
    // chip; Outs carries outputs, yet is also given the input H; Shadow has only a ".s" tag. The
    // last one has no Name and is skipped, so its ID 6 does not count as configured and gpiochip9,
    // labelled 1-0026, is reported as a chip outside the configuration.
    std::string path = writeFile("problems.xml", config("<interface Name=\"NoChip\" I2CBus=\"1\" ID=\"9\"/>"
                                                        "<interface Name=\"Low\" I2CBus=\"1\" ID=\"3\"/>"
                                                        "<interface Name=\"Beyond\" I2CBus=\"1\" ID=\"0\"/>"
                                                        "<interface Name=\"Mute\" I2CBus=\"1\" ID=\"1\"/>"
                                                        "<interface Name=\"Outs\" I2CBus=\"1\" ID=\"2\"/>"
                                                        "<interface Name=\"Shadow\" I2CBus=\"1\" ID=\"4\"/>"
                                                        "<interface Name=\"Twice\" I2CBus=\"1\" ID=\"5\"/>"
                                                        "<interface I2CBus=\"1\" ID=\"6\"/>",
                                                        "<Tag Name=\"A\" Type=\"DI\" Pin=\"0\" interface=\"NoChip\"/>"
                                                        "<Tag Name=\"B\" Type=\"DI\" Pin=\"0\" interface=\"Low\"/>"
                                                        "<Tag Name=\"C\" Type=\"DI\" Pin=\"0\" interface=\"Beyond\"/>"
                                                        "<Tag Name=\"D\" Type=\"DI\" Pin=\"20\" interface=\"Beyond\"/>"
                                                        "<Tag Name=\"E\" Type=\"DI\" Pin=\"0\" interface=\"Mute\"/>"
                                                        "<Tag Name=\"F\" Type=\"DO\" Pin=\"0\" interface=\"Outs\"/>"
                                                        "<Tag Name=\"G\" Type=\"DO\" Pin=\"30\" interface=\"Outs\"/>"
                                                        "<Tag Name=\"H\" Type=\"DI\" Pin=\"3\" interface=\"Outs\"/>"
                                                        "<Tag Name=\"I\" Type=\"DI.s\" Pin=\"0\" interface=\"Shadow\"/>"
                                                        "<Tag Name=\"J\" Type=\"DI\" Pin=\"2\" interface=\"Twice\"/>"
                                                        "<Tag Name=\"K\" Type=\"DI\" Pin=\"2\" interface=\"Twice\"/>"
                                                        "<Tag Name=\"L\" Type=\"DI\" Pin=\"1\" interface=\"Nowhere\"/>"
                                                        "<Tag Name=\"A\" Type=\"DI\" Pin=\"1\"/>"
                                                        "<Tag Name=\"M\" Type=\"DO\" Pin=\"0\" interface=\"Outs\"/>"));
    ConsoleRun run = runConsole(onBoard({"--check", path}));
    EXPECT_EQ(run.status, 1) << joinedLines(run.out) << run.err;
    // Each row lists substrings that must all occur in one and the same output line. F and M both
    // take pin 0 of Outs, so M's row points back to tag 5; J and K both take pin 2 of Twice, so
    // K's points back to tag 9.
    const std::vector<std::vector<std::string>> rows = {
        {"card", "1_9", "NoChip", "no chip: no chip labelled 1-0029 in gpiodetect's listing"},
        {"tag", "A", "never read: no chip labelled 1-0029"},
        {"card", "1_3", "no chip: gpiochip3 [1-0023] carries the card's label but is numbered below 4"},
        {"tag", "D", "pin 20", "beyond the chip's 16 lines"},
        {"problem", "all of the card's lines at once: pin 20 is beyond the chip's 16 lines, so none of its inputs"},
        {"tag", "E", "the card does not answer (Input/output error)"},
        {"tag", "F", "output (not driven by the check)"},
        {"tag", "G", "beyond the chip's 16 lines: gpioset fails"},
        {"tag", "H", "never read: the card carries outputs"},
        {"tag", " M ", "pin given to output tag 5 as well"},
        {"card", "1_4", "Shadow"},
        {"problem", "no tag takes a line on it"},
        {"tag", "K", "pin given to tag 9 as well"},
        {"problem", "the loader says: Interface Nowhere not found for tag L"},
        {"problem", "1 interface element(s) without a Name: skipped"},
        {"problem", "tag name \"A\" is used by tags 0 and 12"},
        {"problem", "tag 12 A (DI) names no interface: never read"},
        {"note", "\".s\" tags", "8 I"},
        {"note", "gpiochip9 [1-0026] (key 1_6) is on the device but not in the configuration"},
        {"verdict", "problems"},
    };
    // The last part of a row names it in the failure message, so the most telling text stands
    // last.
    for (const auto& row : rows) EXPECT_NE(lineWith(run.out, row), "") << row.back() << "\n" << joinedLines(run.out);
    // The absence matters as much as the rows above: C has the valid pin 0, but shares its card
    // with D's pin 20, and the card's inputs are requested together. Announcing C as usable would
    // promise a reading that never comes.
    EXPECT_EQ(lineWith(run.out, {"tag", " C ", "input, can be requested"}), "")
        << "a card with a pin beyond its chip is never read, good pins included";
}

// A Pin2 that the driver cannot use is a problem, whether the load or the
// chip rules it out; a usable one shows the tag's kind.
TEST_F(CheckOnBoard, DoublePointsAreShownAndABadPin2IsAProblem) {
    board.addChip(4, "1-0020", 16);
    std::string path = writeFile(
        "double.xml",
        config("<interface Name=\"C1\" I2CBus=\"1\" ID=\"0\"/>",
               "<Tag Name=\"Breaker\" Type=\"DI\" Pin=\"0\" Pin2=\"1\" Intermediate=\"150\" interface=\"C1\"/>"
               "<Tag Name=\"Taken\" Type=\"DI\" Pin=\"2\" Pin2=\"0\" interface=\"C1\"/>"
               "<Tag Name=\"Far\" Type=\"DI\" Pin=\"3\" Pin2=\"16\" interface=\"C1\"/>"));
    ConsoleRun run = runConsole(onBoard({"--check", path}));
    EXPECT_EQ(run.status, 1) << joinedLines(run.out) << run.err;
    const std::vector<std::vector<std::string>> rows = {
        {"tag", "Breaker", "double point (off on 1, intermediate 150 ms)"},
        {"problem", "Pin2=\"0\" on Tag Taken is a line that tag Breaker uses; the tag is a plain input on Pin 2"},
        {"problem", "tag 2 Far: Pin2=\"16\" is beyond the chip's 16 lines; the tag is a plain input on Pin 3"},
    };
    for (const auto& row : rows) EXPECT_NE(lineWith(run.out, row), "") << row.back() << "\n" << joinedLines(run.out);
}

// The driver requests a double point's second line with the card's others:
// one that cannot be requested leaves the whole card unread.
TEST_F(CheckOnBoard, ADoublePointsSecondLineIsProbedWithTheCard) {
    board.addChip(4, "1-0020", 16);
    ASSERT_EQ(runConsole({vboard::TestBoard::binDir() + "/gpioset", "4", "5=0"}).status, 0);
    std::string path =
        writeFile("second-line.xml", config("<interface Name=\"C1\" I2CBus=\"1\" ID=\"0\"/>",
                                            "<Tag Name=\"Breaker\" Type=\"DI\" Pin=\"4\" Pin2=\"5\" interface=\"C1\"/>"
                                            "<Tag Name=\"Door\" Type=\"DI\" Pin=\"6\" interface=\"C1\"/>"));
    ConsoleRun run = runConsole(onBoard({"--check", path}));
    EXPECT_EQ(run.status, 1) << joinedLines(run.out);
    EXPECT_NE(lineWith(run.out, {"tag", "Breaker",
                                 "Pin2 line 5: is an output line now; the driver's request would make it an input"}),
              "")
        << joinedLines(run.out);
    EXPECT_EQ(lineWith(run.out, {"tag", "Door", "input, can be requested"}), "")
        << "the card's request fails as a whole\n"
        << joinedLines(run.out);
    EXPECT_TRUE(board.isOutput(4, 5)) << "the check never switches a line";
}

// Counters show their kind; a Count the driver cannot use and a Retain that
// keeps nothing are problems.
TEST_F(CheckOnBoard, CountersAreShownAndWhatTheyCannotDoIsAProblem) {
    board.addChip(4, "1-0020", 16);
    std::string path =
        writeFile("counters.xml",
                  config("<interface Name=\"C1\" I2CBus=\"1\" ID=\"0\"/>",
                         "<Tag Name=\"Meter\" Type=\"DI\" Pin=\"0\" Count=\"falling\" Retain=\"1\" interface=\"C1\"/>"
                         "<Tag Name=\"Breaker\" Type=\"DI\" Pin=\"1\" Pin2=\"2\" Count=\"rising\" interface=\"C1\"/>"));
    ConsoleRun run = runConsole(onBoard({"--check", path}));
    EXPECT_EQ(run.status, 1) << joinedLines(run.out) << run.err;
    const std::vector<std::vector<std::string>> rows = {
        {"tag", "Meter", "counter (falling, retained)"},
        {"problem",
         "[COUNT] Count on Tag Breaker is not on a plain input tag with a line of an input card; the tag "
         "counts nothing"},
        {"problem",
         "[COUNT] counters with Retain=\"1\" start at 0: Drv has no usable StateDir, so counts are not "
         "kept across restarts"},
    };
    for (const auto& row : rows) EXPECT_NE(lineWith(run.out, row), "") << row.back() << "\n" << joinedLines(run.out);
}

// Three limits are passed at once: 128 tags in a card's list, 64 lines in one request and 600 tags
// in a configuration. The check must name each of them.
TEST_F(CheckOnBoard, OverfullCardsAndTablesAreNamed) {
    board.addChip(0, "pinctrl", 32);
    // 128 lines make every pin from 0 to 127 valid, so no "beyond the chip" finding can hide the
    // limits under test.
    board.addChip(4, "1-0020", 128);
    Config overfull = Config().logLevel(1).card("Big", 1, 0).card("Out", -1, -2);
    // Tags T0 to T129 are inputs on Big. The first 128 fill the card's list with pins 0 to 127;
    // T128 and T129, on pins 0 and 1 again, overflow it, hence "2 times". T130 to T600 are
    // outputs. That makes 601 tags, of which the last, T600, is past the limit.
    for (int i = 0; i < 601; ++i) {
        const std::string name = "T" + std::to_string(i);
        if (i < 130)
            overfull.input(name, i % 128, "Big");
        else
            overfull.output(name, i % 32, "Out");
    }
    std::string path = writeFile("overfull.xml", overfull.xml());
    ConsoleRun run = runConsole(onBoard({"--check", path}));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(lineWith(run.out, {"check", "600 tags, 2 interfaces"}), "");
    EXPECT_NE(lineWith(run.out, {"tag", "T129", "never read: the card lists 128 tags already"}), "");
    // T0 itself has a good pin and a place in the list. It goes unread because the card's 128
    // lines would go into one request, which takes at most 64.
    EXPECT_NE(lineWith(run.out, {"tag", "T0 ", "never read: 128 lines in one request, at most 64"}), "");
    EXPECT_NE(lineWith(run.out, {"problem", "the loader says: Tag overflow in interface 1_0 (2 times)"}), "");
    EXPECT_NE(lineWith(run.out, {"problem", "1 Tag element(s) beyond the 600th are ignored"}), "");
}

TEST_F(CheckOnBoard, LinesHeldByTheRunningDriverAreNamed) {
    board.addChip(0, "pinctrl", 32);
    board.addChip(4, "1-0020", 16);
    board.addChip(5, "1-0021", 16);
    ConsoleProcess driver(onBoard({kExample}));
    // The check may start only once the driver holds its lines. A good record for DoorOpen shows
    // that it has read the input; without this wait the check could run first and find the lines
    // free.
    ASSERT_NE(driver.waitForLine({"record", "DoorOpen", "quality=0x00 good"}), "");
    // An ASSERT that fails leaves the test at once; the destructor of driver then kills the child,
    // so no process is left behind.
    ASSERT_EQ(board.consumer(4, 0), "dido");

    ConsoleRun run = runConsole(onBoard({"--check", kExample}));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(lineWith(run.out, {"tag", "DoorOpen", "held by another process (consumer \"dido\")"}), "")
        << joinedLines(run.out);
    EXPECT_NE(lineWith(run.out, {"tag", "BreakerTrip", "held by another process (consumer \"dido\")"}), "");
    // The driver still runs here, so the consumer must be unchanged: the check has to report a
    // held line without taking it over.
    EXPECT_EQ(board.consumer(4, 0), "dido") << "the driver's handle is untouched";
    driver.send("quit");
    EXPECT_EQ(driver.finish(), 0);
}

// A line some tool left as an output: requesting it as input would switch
// it, so the check names it and leaves it driven.
TEST_F(CheckOnBoard, AnOutputLineIsNamedAndLeftDriven) {
    board.addChip(4, "1-0020", 16);
    ASSERT_EQ(runConsole({vboard::TestBoard::binDir() + "/gpioset", "4", "2=0"}).status, 0);
    ASSERT_TRUE(board.isOutput(4, 2));
    std::string path = writeFile(
        "output-now.xml", Config().logLevel(1).card("DI1", 1, 0).input("X", 1, "DI1").input("Y", 2, "DI1").xml());
    ConsoleRun run = runConsole(onBoard({"--check", path}));
    EXPECT_EQ(run.status, 1) << joinedLines(run.out);
    EXPECT_NE(lineWith(run.out, {"tag", " Y ", "is an output line now; the driver's request would make it an input"}),
              "")
        << joinedLines(run.out);
    // Both are needed: the line must still be an output, and must still carry the 0 that gpioset
    // gave it.
    EXPECT_TRUE(board.isOutput(4, 2)) << "the check never switches a line";
    EXPECT_EQ(board.level(4, 2), 0);
}

// A listing made before the chips changed: a chip that cannot be opened and
// one that is gone by the time the check opens it.
TEST_F(CheckOnBoard, DeniedAndVanishedChipsAreNamed) {
    board.addChip(0, "pinctrl", 32);
    board.addChip(4, "1-0020", 16);
    board.addChip(5, "1-0021", 16);
    // Chip 4 stays present but refuses to be opened, while chip 5 is removed altogether. The two
    // must be told apart in the report, as "permission denied" and "chip gone".
    board.deny(4);
    board.removeChip(5);
    std::string tools = board.dir() + "/stale-tools";
    mkdir(tools.c_str(), 0755);
    std::string detect = writeFile("stale-tools/gpiodetect",
                                   "#!/bin/sh\n"
                                   "echo 'gpiochip0 [pinctrl] (32 lines)'\n"
                                   "echo 'gpiochip4 [1-0020] (16 lines)'\n"
                                   "echo 'gpiochip5 [1-0021] (16 lines)'\n");
    // A file written through ofstream has no execute permission, and the shell script must be
    // runnable to be found through PATH.
    chmod(detect.c_str(), 0755);
    std::string path = writeFile(
        "two.xml",
        Config().logLevel(1).card("DI1", 1, 0).card("DI2", 1, 1).input("X", 0, "DI1").input("Y", 0, "DI2").xml());
    // `vboard run` puts the board's tools first; env puts the stale one before them.
    std::string savedPath = std::getenv("PATH");
    std::string stalePath = tools + ":" + savedPath;
    // The build with the board linked in is started directly and finds the stale tool through the
    // PATH it inherits. The other one needs env inside `vboard run`, since a PATH set outside
    // would end up behind the board's tools.
    std::vector<std::string> argv = {HOST_ON_BOARD, "--check", path};
    if (std::string(HOST_ON_BOARD).empty())
        argv = {VBOARD_TOOL, "run", "env", "PATH=" + stalePath, DIDO_HOST, "--check", path};
    // Child processes get this process's environment, so the change has to be made before the
    // start. It is undone right after the run, or later tests in this process would find the stale
    // listing too.
    setenv("PATH", stalePath.c_str(), 1);
    ConsoleRun run = runConsole(argv);
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(run.status, 1) << joinedLines(run.out) << run.err;
    EXPECT_NE(lineWith(run.out, {"tag", " X ", "cannot open /dev/gpiochip4: permission denied"}), "");
    EXPECT_NE(lineWith(run.out, {"tag", " Y ", "cannot open /dev/gpiochip5: chip gone (No such file or directory)"}),
              "");
}

// A file the driver cannot load is a configuration problem, said in the loader's words.
TEST_F(CheckOnBoard, FilesTheLoaderRefusesAreProblems) {
    board.addChip(4, "1-0020", 16);
    struct Case {
        const char* text;
        const char* finding;
    };
    // Three stages of refusal: XML that does not parse, a root without <Tags>, and a document
    // whose root is not <Options>.
    const Case cases[] = {
        {.text = "<Options><Tags>", .finding = "the loader says: Failed to load XML file: "},
        {.text = "<Options><settings/></Options>", .finding = "the loader says: Missing <Tags>"},
        {.text = "<Config/>", .finding = "the loader says: Missing <Options>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConsoleRun run = runConsole(onBoard({"--check", writeFile("broken.xml", c.text)}));
        // The exit status is 1, not 2: the check did its work, and the file is the finding.
        EXPECT_EQ(run.status, 1) << joinedLines(run.out);
        EXPECT_NE(lineWith(run.out, {"problem", c.finding}), "") << joinedLines(run.out);
        // The summary row appears even when nothing was loaded, with both counts at 0.
        EXPECT_NE(lineWith(run.out, {"check", "0 tags, 0 interfaces"}), "");
    }
}

// Status 2 is kept apart from 1 so that a script can tell "the configuration has problems" from
// "nothing was learned". Both output forms must give it.
TEST_F(CheckOnBoard, WhatCannotBeCheckedExitsTwo) {
    board.addChip(4, "1-0020", 16);
    struct Case {
        const char* what;
        std::string config;
        bool failDetect;
        const char* verdict;
    };
    // The gpiodetect failure stands last because the loop never lifts it; it already has to last
    // for both runs of its own case.
    const Case cases[] = {
        {.what = "missing configuration",
         .config = "/nonexistent/dido.xml",
         .failDetect = false,
         .verdict = "could not check: cannot read configuration '/nonexistent/dido.xml': No such file or directory"},
        {.what = "gpiodetect fails",
         .config = kExample,
         .failDetect = true,
         .verdict = "could not check: gpiodetect failed: gpiodetect: unable to access GPIO chips: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.failDetect) board.failTool("gpiodetect", EACCES);
        ConsoleRun run = runConsole(onBoard({"--check", c.config}));
        EXPECT_EQ(run.status, 2);
        // back() on an empty vector is undefined, so the test stops here if nothing was printed.
        ASSERT_FALSE(run.out.empty());
        EXPECT_TRUE(contains(run.out.back(), c.verdict)) << run.out.back();
        ConsoleRun json = runConsole(onBoard({"--check", "--json", c.config}));
        EXPECT_EQ(json.status, 2);
        ASSERT_EQ(json.out.size(), 1u);
        EXPECT_TRUE(contains(json.out[0], "\"exit\":2")) << json.out[0];
    }
}

// The console's start on a configuration that will never read some inputs:
// one warning naming the interface, and none for a sound configuration.
TEST_F(CheckOnBoard, ConsoleWarnsOnceAtStartAboutInputsNeverRead) {
    addStandardCards(board);
    ConsoleRun run = runConsole(onBoard({"--run-for", "0.2", kExample}));
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t warnings = 0;
    // contains gives a bool, which adds 1 for each warning line. Counting all of them catches a
    // second warning that the row check below would miss.
    for (const std::string& line : run.out) warnings += contains(line, " warning ");
    EXPECT_EQ(warnings, 1u) << joinedLines(run.out);
    // The warning must point to the full report, with the command to run and the same
    // configuration path that was given to the console.
    EXPECT_NE(lineWith(run.out, {"warning", "DI2 (key 1_1)", "only \".s\" tags", "dido-host --check " + kExample}), "")
        << joinedLines(run.out);

    ConsoleRun demo = runConsole(onBoard({"--run-for", "0.2", kDemo}));
    ASSERT_EQ(demo.status, 0);
    EXPECT_EQ(lineWith(demo.out, {"warning"}), "");

    // Without a listing the console cannot judge the cards. It must still start and exit with 0,
    // and say in a warning why it could not tell.
    board.failTool("gpiodetect", EIO);
    ConsoleRun blind = runConsole(onBoard({"--json", "--run-for", "0.2", kDemo}));
    ASSERT_EQ(blind.status, 0);
    EXPECT_NE(lineWith(blind.out, {"{\"event\":\"warning\"", "gpiodetect failed", "reads no input"}), "")
        << joinedLines(blind.out);
}

// Each way a card's inputs go unread gets its one warning at start.
TEST_F(CheckOnBoard, ConsoleWarnsAtStartAboutCardsWithoutAUsableChip) {
    board.addChip(0, "pinctrl", 32);
    board.addChip(3, "1-0023", 16);
    board.addChip(4, "1-0020", 16);
    struct Case {
        const char* what;
        Config config;
        std::vector<std::string> warning;
    };
    // IDs 9 and 3 lead to the labels 1-0029, which no chip has, and 1-0023, which sits on chip 3.
    // In the last case X has a valid pin, but Y's pin 20 on a 16-line chip spoils the whole card,
    // and the two tags still give one warning.
    const Case cases[] = {
        {.what = "no chip found",
         .config = Config().logLevel(1).card("Gone", 1, 9).input("X", 0, "Gone"),
         .warning = {"Gone (key 1_9): no chip labelled 1-0029 in gpiodetect's listing"}},
        {.what = "a chip numbered below 4",
         .config = Config().logLevel(1).card("Low", 1, 3).input("X", 0, "Low"),
         .warning = {"Low (key 1_3): gpiochip3 [1-0023] carries the card's label but is numbered below 4"}},
        {.what = "a pin beyond the chip's lines",
         .config = Config().logLevel(1).card("Wide", 1, 0).input("X", 0, "Wide").input("Y", 20, "Wide"),
         .warning = {"Wide (key 1_0): pin 20 is beyond the chip's 16 lines"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = writeFile("warned.xml", c.config.xml());
        ConsoleRun run = runConsole(onBoard({"--run-for", "0.2", path}));
        ASSERT_EQ(run.status, 0) << run.err;
        std::size_t warnings = 0;
        for (const std::string& line : run.out) warnings += contains(line, " warning ");
        EXPECT_EQ(warnings, 1u) << joinedLines(run.out);
        std::vector<std::string> parts = c.warning;
        // The general parts join the case's own text in one list, so the reason, the consequence
        // and the advice must all be in the same line.
        parts.insert(parts.end(), {"warning", "inputs that will never be read", "dido-host --check " + path});
        EXPECT_NE(lineWith(run.out, parts), "") << joinedLines(run.out);
    }
}

}  // namespace

namespace {

std::string attributeConfig(const std::string& drv, const std::string& card, const std::string& tag) {
    return "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\" " + drv +
           "/><settings><interface Name=\"C1\" I2CBus=\"1\" ID=\"0\" " + card +
           "/><interface Name=\"C2\" I2CBus=\"1\" ID=\"1\"/></settings><Tags>"
           "<Tag Name=\"In0\" Type=\"DI\" Pin=\"0\" interface=\"C1\" " +
           tag + "/><Tag Name=\"In1\" Type=\"DI\" Pin=\"1\" interface=\"C2\"/></Tags></Options>\n";
}

}  // namespace

// A bad value of an optional attribute is a problem, named with the value the
// driver uses instead; an attribute no element knows is a warning that names
// the nearest known one.
TEST_F(CheckOnBoard, BadAttributeValuesAreProblemsAndUnknownNamesAreWarnings) {
    board.addChip(4, "1-0020", 16);
    board.addChip(5, "1-0021", 16);
    struct Case {
        std::string drv, card, tag;
        int status;
        std::vector<std::string> row;
    };
    const Case cases[] = {
        {"",
         "",
         "Debounce=\"abc\"",
         1,
         {"problem", "Debounce=\"abc\" on Tag In0 is not a plain decimal integer, using 0"}},
        {"",
         "ChatterCount=\"3x\"",
         "",
         1,
         {"problem", "ChatterCount=\"3x\" on interface C1 is not a plain decimal integer, using 0"}},
        {"InputEvents=\"yes\"",
         "",
         "",
         1,
         {"problem", "InputEvents=\"yes\" on Drv is neither 1 nor 0, using 0: the mode is off"}},
        {"ScanPriority=\"4294967297\"", "", "", 1, {"problem", "ScanPriority 4294967297 is outside 1 to 99"}},
        {"",
         "",
         "Debounse=\"10\"",
         0,
         {"warning", "attribute Debounse on Tag In0 is unknown: the driver ignores it (did you mean Debounce?)"}},
        {"inputevents=\"1\"", "", "", 0, {"warning", "inputevents on Drv", "(did you mean InputEvents?)"}},
        {"", "Pins=\"3\"", "", 0, {"warning", "attribute Pins on interface C1", "(did you mean Pin?)"}},
        {"", "", "Zyxwvut=\"1\"", 0, {"warning", "attribute Zyxwvut on Tag In0 is unknown: the driver ignores it"}},
        {"",
         "ScanPriority=\"5\"",
         "",
         0,
         {"warning",
          "attribute ScanPriority on interface C1 is not read there: the driver ignores it (ScanPriority is "
          "read on Drv)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row.back());
        ConsoleRun run =
            runConsole(onBoard({"--check", writeFile("attributes.xml", attributeConfig(c.drv, c.card, c.tag))}));
        EXPECT_EQ(run.status, c.status) << joinedLines(run.out);
        EXPECT_NE(lineWith(run.out, c.row), "") << joinedLines(run.out);
    }
    ConsoleRun json =
        runConsole(onBoard({"--check", "--json", writeFile("unknown.xml", attributeConfig("", "", "Debounse=\"1\""))}));
    ASSERT_EQ(json.out.size(), 1u);
    EXPECT_TRUE(contains(json.out[0], "(did you mean Debounce?)\",\"warning\":true}")) << json.out[0];
}

// Each input card says whether its lines give edge events or are polled and
// why; each tag shows its effective filters with their units.
TEST_F(CheckOnBoard, LineModesAndEffectiveFiltersAreShown) {
    board.addChip(4, "1-0020", 16);
    board.addChip(5, "1-0021", 16);
    board.setNoIrq(5);
    ConsoleRun run = runConsole(
        onBoard({"--check", writeFile("modes.xml", attributeConfig("InputEvents=\"1\" Debounce=\"10\"",
                                                                   "ChatterCount=\"3\"", "Debounce=\"25\""))}));
    EXPECT_EQ(run.status, 0) << joinedLines(run.out);
    const std::vector<std::vector<std::string>> rows = {
        {"settings", "InputEvents on", "Debounce 10 ms"},
        {"tag", "In0", "[debounce 25 ms, chatter >3 in 1000 ms]"},
        {"tag", "In1", "[debounce 10 ms, chatter -]"},
        {"mode", "edge events: the card's interrupt wakes the scan thread"},
        {"mode", "polled every 5 ms: the chip gives no edge events (errno"},
    };
    for (const auto& row : rows) EXPECT_NE(lineWith(run.out, row), "") << row.back() << "\n" << joinedLines(run.out);
    // The first card's mode line follows its tags, the second's its own.
    std::string text = joinedLines(run.out);
    EXPECT_LT(text.find("edge events:"), text.find("card     1_1")) << text;

    ConsoleRun off =
        runConsole(onBoard({"--check", writeFile("off.xml", attributeConfig("InputEvents=\"0\"", "", ""))}));
    EXPECT_NE(lineWith(off.out, {"mode", "polled every 5 ms: InputEvents is off"}), "") << joinedLines(off.out);
    // Without any optional attribute the report is as it always was: no mode, no settings, no filter column.
    ConsoleRun plain = runConsole(onBoard({"--check", writeFile("plain.xml", attributeConfig("", "", ""))}));
    for (const char* absent : {"mode ", "settings", "[debounce"})
        EXPECT_EQ(lineWith(plain.out, {absent}), "") << absent << "\n" << joinedLines(plain.out);
}
