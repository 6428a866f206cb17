// What the console does when it cannot work: one message on standard error,
// a non-zero exit and nothing on standard output; never a crash.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ConsoleProcess.h"

namespace {

const std::string kDemo = EXAMPLES_DIR "/demo.xml";

// Goes to googletest's temporary directory, as these cases use no board. Each case needs a file
// name of its own: the files are all written while the table is built, before the first run.
std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

// Keeps the lines that begin with "dido-host: ", which is 11 characters, and drops other text on
// standard error, such as a log line or a usage hint. For "dido-host: a\nb\n" the result is the
// one line "dido-host: a". A last line without a newline is not counted.
std::vector<std::string> messageLines(const std::string& err) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1)
        if (err.compare(start, 11, "dido-host: ") == 0) lines.push_back(err.substr(start, end - start));
    return lines;
}

// The status separates two kinds of failure: 2 for a command line that cannot be understood, 1 for
// a sound command line whose library, configuration or script cannot be used.
TEST(ConsoleFailure, OneMessageAndNonZeroExit) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
        int status;
    };
    const Case cases[] = {
        {.what = "missing library",
         .args = {"--plugin", "/nonexistent/libdido_driver.so", kDemo},
         .message = "cannot load plug-in: /nonexistent/libdido_driver.so",
         .status = 1},
        {.what = "library without the entry points",
         .args = {"--plugin", NO_ENTRY_POINTS_LIB, kDemo},
         .message = "does not export 'create'",
         .status = 1},
        {.what = "missing configuration",
         .args = {"/nonexistent/config.xml"},
         .message = "cannot read configuration '/nonexistent/config.xml': No such file or directory",
         .status = 1},
        {.what = "malformed configuration",
         .args = {writeFile("host_malformed.xml", "<Options><Tags>")},
         .message = "cannot read configuration",
         .status = 1},
        {.what = "configuration without tags",
         .args = {writeFile("host_no_tags.xml", "<Options><settings/></Options>")},
         .message = "has no <Tags> element",
         .status = 1},
        {.what = "missing script",
         .args = {"--script", "/nonexistent/script.txt", kDemo},
         .message = "cannot read script",
         .status = 1},
        {.what = "unknown option",
         .args = {"--frobnicate", kDemo},
         .message = "unknown option '--frobnicate'",
         .status = 2},
        {.what = "no configuration", .args = {}, .message = "no configuration file given", .status = 2},
        {.what = "bad poll period",
         .args = {"--poll-ms", "0", kDemo},
         .message = "--poll-ms '0': not a whole number of milliseconds",
         .status = 2},
        {.what = "bad run time",
         .args = {"--run-for", "soon", kDemo},
         .message = "--run-for 'soon': not a number of seconds",
         .status = 2},
        {.what = "option without its value",
         .args = {kDemo, "--poll-ms"},
         .message = "--poll-ms needs a whole number",
         .status = 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The console is started directly instead of through onBoard, since each of these cases
        // has to fail without a board.
        std::vector<std::string> argv = {DIDO_HOST};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ConsoleRun run = runConsole(argv);
        EXPECT_EQ(run.status, c.status);
        // front() is evaluated only when the expectation fails, and then out has at least one
        // line.
        EXPECT_TRUE(run.out.empty()) << run.out.front();
        std::vector<std::string> messages = messageLines(run.err);
        // Stops before messages[0] if there is no message, and rejects a second one, such as the
        // same error reported by two layers.
        ASSERT_EQ(messages.size(), 1u) << run.err;
        EXPECT_TRUE(contains(messages[0], c.message)) << messages[0];
    }
}

}  // namespace
