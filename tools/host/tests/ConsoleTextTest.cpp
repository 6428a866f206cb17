// Names from a configuration reach the terminal and JSON readers safely: no
// escape sequence or forged line on a terminal, valid UTF-8 in every JSON line.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "ConsoleProcess.h"
#include "Json.h"
#include "TerminalText.h"
#include "vboard/test_board.h"

namespace {

TEST(TerminalText, ControlCharactersAreEscapedAndTheRestKept) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"DoorOpen", "DoorOpen"},
        {"\x1b[2J", "\\x1b[2J"},
        {"A\nrecord tag 0 forged", "A\\x0arecord tag 0 forged"},
        {"tab\there\r", "tab\\x09here\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "31m",
         "csi\\xc2\\x9b31m"},
        {"T\xc3\xbcr \xe2\x82\xac", "T\xc3\xbcr \xe2\x82\xac"},  // ü and € stay as they are
        {"bad \xff", "bad \xff"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const Case& c : cases) EXPECT_EQ(host::terminalText(c.text), c.shown) << c.shown;
}

TEST(JsonText, EveryStringIsValidUtf8WithControlsEscaped) {
    struct Case {
        std::string text, quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\x1b[1m\n", "\"\\u001b[1m\\n\""},
        {"T\xc3\xbcr", "\"T\xc3\xbcr\""},
        {"bad \xff\xfe end", "\"bad \xef\xbf\xbd\xef\xbf\xbd end\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},
    };
    for (const Case& c : cases) {
        std::string quoted = host::jsonQuote(c.text);
        EXPECT_EQ(quoted, c.quoted);
        EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
    }
}

// A tag named with an escape sequence and a byte that is no UTF-8, through the
// whole console: the tag table, the records and --check.
TEST(ConsoleText, NamesWithControlBytesAreSafeOnTheTerminalAndInJson) {
    vboard::TestBoard board;
    board.addChip(0, "pinctrl", 32);
    board.addChip(4, "1-0020", 16);
    const std::string path = board.dir() + "/names.xml";
    std::ofstream(path) << "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\"/><settings>"
                           "<interface Name=\"C1\" I2CBus=\"1\" ID=\"0\"/></settings><Tags>"
                           "<Tag Name=\"&#x1B;[31mRed\xff\" Type=\"DI\" Pin=\"0\" interface=\"C1\"/>"
                           "</Tags></Options>\n";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--run-for", "0.3", path}, std::vector<std::string>{"--check", path}}) {
        ConsoleRun text = runConsole(onBoard(args));
        bool shown = false;
        for (const std::string& line : text.out) {
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
            shown = shown || line.find("\\x1b[31mRed\xff") != std::string::npos;
        }
        EXPECT_TRUE(shown) << args.front();

        args.insert(args.begin(), "--json");
        ConsoleRun json = runConsole(onBoard(args));  // every line is checked to parse
        bool named = false;
        for (const std::string& line : json.out)
            named = named || line.find("\"\\u001b[31mRed\xef\xbf\xbd\"") != std::string::npos;
        EXPECT_TRUE(named) << args[1];
    }
}

}  // namespace
