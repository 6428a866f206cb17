// Configuration texts written to do harm: format directives, shell syntax.
// They reach the log as plain text and never a command: a tool is started with
// numbers only.
#include "SecurityFixture.h"

namespace {

const char kLoggerName[] = "%s%s%n%x";
const char kInputName[] = "In%s%n%p%%0";
const char kMissingCard[] = "%n%n%n%s";

std::string hostileConfig(const std::string& dir) {
    const std::string card = "DO;$(touch " + dir + "/ran)%n`touch " + dir + "/ran`";
    return std::string("<Options><Drv LogLevel=\"2\" type=\"") + kLoggerName +
           "\" DefaultQuality=\"64\"/><settings>"
           "<interface Name=\"DI1\" I2CBus=\"1\" ID=\"0\"/>"
           "<interface Name=\"" +
           card +
           "\" I2CBus=\"-1\" ID=\"-2\"/>"
           "</settings><Tags>"
           "<Tag Name=\"" +
           kInputName +
           "\" Type=\"DI\" Pin=\"0\" interface=\"DI1\"/>"
           "<Tag Name=\"Out|&amp;&gt;x;$(touch " +
           dir + "/ran)\" Type=\"DO\" Pin=\"5 ;touch " + dir + "/ran\" interface=\"" + card +
           "\"/>"
           "<Tag Name=\"Lost\" Type=\"DI\" Pin=\"1\" interface=\"" +
           kMissingCard +
           "\"/>"
           "</Tags></Options>";
}

class HostileConfigTest : public SecurityTest {
protected:
    std::string hostile = writeFile(board.dir(), "hostile.xml", hostileConfig(board.dir()));
};

TEST_F(HostileConfigTest, ToolsAreStartedWithNumbersOnly) {
    start(hostile);
    ASSERT_TRUE(settled(0));
    std::vector<std::string> arguments;
    plugin().tagWrite(1, 1);
    arguments = lines(tools.read("args"));
    EXPECT_EQ(arguments, (std::vector<std::string>{"gpiochip0", "5=1"}));
    EXPECT_FALSE(std::filesystem::exists(board.dir() + "/ran"));
}

// Without the test's log sink, so that the logger's own line writer, which
// puts the configured name into every line, is the one that runs.
TEST_F(HostileConfigTest, TextsReachTheLogAsText) {
    KorvelLogger::setSink(nullptr);
    StderrCapture written;
    start(hostile);
    ASSERT_TRUE(settled(0));
    driver->stop();
    const std::string& text = written.text();
    const std::string name = std::string(" ") + kLoggerName + ": ";
    for (const std::string& line :
         {" INFO DIDO_Driver: LogLevel : 0, DriverType = " + std::string(kLoggerName) + ", DefaultQuality : 64\n",
          " DEBUG" + name + "Tag:" + kInputName + " Type:DI Pin:0 Interface:DI1 Bus:1 ID:0\n",
          " ERROR" + name + "Interface " + kMissingCard + " not found for tag Lost\n"})
        EXPECT_NE(text.find(line), std::string::npos) << "no line containing: " << line << "\nin:\n" << text;
}

}  // namespace
