/*
 * Checks the logger from the call to the finished output: which levels pass, how printf arguments
 * are formatted, what a line on stderr looks like, and that logging from many threads survives a
 * concurrent init. Each test sets name and level through init, then logs, and reads the result
 * either as entries from a LogCapture or as raw text from a StderrCapture. The capture has to
 * exist before the messages are logged.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <regex>
#include <thread>
#include <vector>

#include "KorvelLogger.h"
#include "LogCapture.h"
#include "OutputCapture.h"

namespace {

// TearDown also runs after a failed ASSERT, so name and level are set back even when a test ends
// early.
class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override { logger.init("DIDO_Driver", KorvelLogger::LEVEL_INFO); }
    KorvelLogger::Logger logger;
};

// One logger goes through all levels, so each init must replace the level set before it. At
// LEVEL_WARN, for example, "d" and "i" are dropped and "w" and "e" remain.
TEST_F(LoggerTest, DropsMessagesBelowTheLatestLevel) {
    LogCapture log(false);
    struct Case {
        KorvelLogger::Level level;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {.level = KorvelLogger::LEVEL_DEBUG, .kept = {"d", "i", "w", "e"}},
        {.level = KorvelLogger::LEVEL_INFO, .kept = {"i", "w", "e"}},
        {.level = KorvelLogger::LEVEL_WARN, .kept = {"w", "e"}},
        {.level = KorvelLogger::LEVEL_ERROR, .kept = {"e"}},
    };
    for (const Case& c : cases) {
        log.clear();
        logger.init("L", c.level);
        logger.debug("d");
        logger.info("i");
        logger.warn("w");
        logger.error("e");
        EXPECT_EQ(log.messages(), c.kept) << "level " << c.level;
    }
}

TEST_F(LoggerTest, FormatsPrintfStyle) {
    LogCapture log;
    logger.init("Fmt", KorvelLogger::LEVEL_DEBUG);
    // int64 goes through PRId64: %ld is 32 bits on armhf.
    logger.info("a=%d b=% d c=%s d=%02x e=%f f=%" PRId64, 7, 3, "txt", 10, 0.5, int64_t{123456789012});
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].message, "a=7 b= 3 c=txt d=0a e=0.500000 f=123456789012");
    EXPECT_EQ(log.entries()[0].name, "Fmt");
    // A long message must arrive whole, not cut to the size of some fixed buffer.
    std::string longText(2000, 'x');
    logger.info("%s", longText.c_str());
    EXPECT_EQ(log.entries()[1].message, longText);
}

TEST_F(LoggerTest, WritesOneStampedLinePerMessage) {
    logger.init("DIDO_Driver", KorvelLogger::LEVEL_DEBUG);
    std::string out;
    {
        // The three messages end in "\n", "\r\n" and nothing, and each must come out with exactly
        // one "\n". A "\r" left in place would fail the pattern, which allows only letters before
        // the line end.
        StderrCapture written;
        logger.info("first\n");
        logger.debug("second\r\n");
        logger.error("third");
        out = written.text();
    }
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (DEBUG|INFO|WARN|ERROR) DIDO_Driver: [a-z]+\n)");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // This must stop the test: with npos, end + 1 wraps to 0 and the loop would start over
        // without end.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(out.substr(start, end - start + 1));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    for (const std::string& text : lines) EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_NE(lines[0].find(" INFO DIDO_Driver: first"), std::string::npos);
    EXPECT_NE(lines[1].find(" DEBUG DIDO_Driver: second"), std::string::npos);
    EXPECT_NE(lines[2].find(" ERROR DIDO_Driver: third"), std::string::npos);
}

// Many threads log while another keeps re-initialising; under TSan this is the race check.
TEST_F(LoggerTest, ConcurrentOutputAndInit) {
    LogCapture log;
    constexpr int kThreads = 6;
    constexpr int kMessages = 2000;
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    std::thread initialiser([&] {
        for (int i = 0; !done.load(); ++i)
            logger.init(i % 2 ? "even-longer-logger-name" : "short", KorvelLogger::LEVEL_DEBUG);
    });
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) logger.warn("thread %d message %d", t, i);
        });
    // The writers are joined before `done` is set, so the initialiser keeps calling init for as
    // long as messages are logged.
    for (std::thread& thread : threads) thread.join();
    done = true;
    initialiser.join();
    std::vector<LogEntry> entries = log.entries();
    // No message may get lost or doubled: 6 threads with 2000 messages each give 12000 entries.
    EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kMessages));
    // A message may come before the first init, so an empty name is accepted; a mixture of the two
    // names is not.
    for (const LogEntry& entry : entries)
        ASSERT_TRUE(entry.name == "short" || entry.name == "even-longer-logger-name" || entry.name.empty())
            << entry.name;
}

}  // namespace
