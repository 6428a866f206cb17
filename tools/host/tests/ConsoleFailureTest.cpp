// What the console does when it cannot work: one message on standard error,
// a non-zero exit and nothing on standard output; never a crash.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ConsoleProcess.h"

namespace {

const std::string kDemo = EXAMPLES_DIR "/demo.xml";

std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

std::vector<std::string> messageLines(const std::string& err) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1)
        if (err.compare(start, 11, "dido-host: ") == 0) lines.push_back(err.substr(start, end - start));
    return lines;
}

TEST(ConsoleFailure, OneMessageAndNonZeroExit) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
        int status;
    };
    const Case cases[] = {
        {"missing library",
         {"--plugin", "/nonexistent/libdido_driver.so", kDemo},
         "cannot load plug-in: /nonexistent/libdido_driver.so",
         1},
        {"library without the entry points", {"--plugin", NO_ENTRY_POINTS_LIB, kDemo}, "does not export 'create'", 1},
        {"missing configuration",
         {"/nonexistent/config.xml"},
         "cannot read configuration '/nonexistent/config.xml': No such file or directory",
         1},
        {"malformed configuration",
         {writeFile("host_malformed.xml", "<Options><Tags>")},
         "cannot read configuration",
         1},
        {"configuration without tags",
         {writeFile("host_no_tags.xml", "<Options><settings/></Options>")},
         "has no <Tags> element",
         1},
        {"missing script", {"--script", "/nonexistent/script.txt", kDemo}, "cannot read script", 1},
        {"unknown option", {"--frobnicate", kDemo}, "unknown option '--frobnicate'", 2},
        {"no configuration", {}, "no configuration file given", 2},
        {"bad poll period", {"--poll-ms", "0", kDemo}, "--poll-ms '0': not a whole number of milliseconds", 2},
        {"bad run time", {"--run-for", "soon", kDemo}, "--run-for 'soon': not a number of seconds", 2},
        {"option without its value", {kDemo, "--poll-ms"}, "--poll-ms needs a whole number", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {DIDO_HOST};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ConsoleRun run = runConsole(argv);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.out.empty()) << run.out.front();
        std::vector<std::string> messages = messageLines(run.err);
        ASSERT_EQ(messages.size(), 1u) << run.err;
        EXPECT_TRUE(contains(messages[0], c.message)) << messages[0];
    }
}

}  // namespace
