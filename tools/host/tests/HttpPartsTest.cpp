// The live page's parts without a server: the command line, the token, the
// reading of quality bits and log lines, and the feed's event sequence.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "HttpApi.h"
#include "HttpCardLog.h"
#include "HttpFrontEnd.h"
#include "HttpLiveFeed.h"
#include "HttpServer.h"
#include "HttpToken.h"
#include "Options.h"
#include "Reporter.h"

using namespace host;

namespace {

// Calls the live page's building blocks directly, without a process or a socket. Options, tokens,
// quality bits and log lines are checked mostly by tables, where a null result or the kind None
// marks input to be refused. The feed tests push records, card changes and writes into a LiveFeed
// with timestamps of their own, then read them back as numbered events and as snapshots. This
// helper puts the program name in front before it takes pointers to the strings, because the
// insertion moves them.
bool parse(std::vector<std::string> args, Options& options, std::string& error) {
    args.insert(args.begin(), "dido-host");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return parseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(HttpOptions, AddressAndPortForms) {
    struct Case {
        const char* given;
        const char* address;  // null: refused
        int port;
    };
    // A bare port means the loopback address, and the brackets of an IPv6 address are taken off.
    // Port 0 is accepted, while 65536 is one too many. An address without a port, a port with an
    // empty address and trailing letters are refused.
    const Case cases[] = {
        {.given = "8080", .address = "127.0.0.1", .port = 8080},
        {.given = "0.0.0.0:80", .address = "0.0.0.0", .port = 80},
        {.given = "[::1]:9000", .address = "::1", .port = 9000},
        {.given = "0", .address = "127.0.0.1", .port = 0},
        {.given = "65536", .address = nullptr, .port = 0},
        {.given = ":8080", .address = nullptr, .port = 0},
        {.given = "host:", .address = nullptr, .port = 0},
        {.given = "80x", .address = nullptr, .port = 0},
        {.given = "-1", .address = nullptr, .port = 0},
    };
    for (const Case& c : cases) {
        // Fresh options for each row, so that an address or port from the row before cannot make
        // this one pass.
        Options options;
        std::string error;
        bool ok = parse({"--http", c.given, "config.xml"}, options, error);
        ASSERT_EQ(ok, c.address != nullptr) << c.given;
        if (!ok) {
            EXPECT_EQ(error, std::string("--http '") + c.given + "': not [ADDR:]PORT with PORT from 0 to 65535");
            continue;
        }
        EXPECT_EQ(options.httpAddress, c.address) << c.given;
        EXPECT_EQ(options.httpPort, c.port) << c.given;
        // Giving an address alone leaves writes off.
        EXPECT_FALSE(options.httpWrites);
    }
}

TEST(HttpOptions, NamesHostsAndTheOperateWindow) {
    struct Case {
        std::vector<std::string> args;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {{"--http", "foo:8080"},
         "--http 'foo:8080': 'foo' is not an IP address of this machine (e.g. 127.0.0.1, ::1 or 0.0.0.0)"},
        {{"--http", "localhost:8080"}, nullptr},
        {{"--http-host", "a"}, "--http-host goes with --http"},
        {{"--http", "0", "--http-host", ""}, "--http-host needs a host name"},
        {{"--http", "0", "--http-operate-seconds", "0.5"},
         "--http-operate-seconds '0.5': not a number of seconds from 1 to 300"},
        {{"--http", "0", "--http-host", "a", "--http-host", "b", "--http-select-before-operate",
          "--http-operate-seconds", "2.5"},
         nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("config.xml");
        Options options;
        std::string error;
        EXPECT_EQ(parse(args, options, error), c.error == nullptr) << error;
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
    Options options;
    std::string error;
    ASSERT_TRUE(parse({"--http", "0", "--http-host", "a", "--http-host", "b", "--http-select-before-operate",
                       "--http-operate-seconds", "2.5", "config.xml"},
                      options, error));
    EXPECT_EQ(options.httpHosts, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(options.selectBeforeOperate);
    EXPECT_EQ(options.operateWindow.count(), 2500);
    ASSERT_TRUE(parse({"--http", "0", "config.xml"}, options = Options{}, error));
    EXPECT_FALSE(options.selectBeforeOperate) << "off unless asked for";
    EXPECT_EQ(options.operateWindow.count(), 10000);
}

TEST(HttpOptions, WritesAndTokenFileOnlyWithThePage) {
    // Either option without --http is refused, and one message covers both.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--http-writes", "c.xml"}, {"--token-file", "t", "c.xml"}}) {
        Options options;
        std::string error;
        EXPECT_FALSE(parse(args, options, error)) << args[0];
        EXPECT_EQ(error, "--http-writes and --token-file go with --http");
    }
    Options options;
    std::string error;
    ASSERT_TRUE(parse({"--http", "1234", "--http-writes", "--token-file", "t", "c.xml"}, options, error)) << error;
    EXPECT_TRUE(options.httpWrites);
    EXPECT_EQ(options.tokenFile, "t");
}

TEST(HttpToken, RandomTokensDifferAndFilesAreTrimmed) {
    auto first = randomToken(), second = randomToken();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);

    std::string path = ::testing::TempDir() + "http_token";
    const std::string strong = "0123456789abcdef0123456789abcdef";
    const std::string noToken = "the token file '" + path + "' holds no token on its first line";
    const std::string tooShort = "the token in '" + path + "' has 31 characters; it needs at least 32";
    const std::string readable = "the token file '" + path + "' has mode 0644: group and others must not";
    struct Case {
        std::string content;
        mode_t mode;
        std::string token;  // empty: refused with `error` at the start of its message
        std::string error;
    };
    const Case cases[] = {
        {"  " + strong + " \r\nsecond line\n", 0600, strong, ""},
        {"\t\n", 0600, "", noToken},
        {"", 0600, "", noToken},
        {strong.substr(1) + "\n", 0600, "", tooShort},
        {strong + "\n", 0644, "", readable},
        {strong + "\n", 0640, "", "the token file '" + path + "' has mode 0640"},
    };
    for (const Case& c : cases) {
        std::ofstream(path) << c.content;
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string error;
        auto token = readTokenFile(path, error);
        ASSERT_EQ(token.has_value(), !c.token.empty()) << c.content << " " << error;
        if (token)
            EXPECT_EQ(*token, c.token);
        else
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    std::string error;
    EXPECT_FALSE(readTokenFile("/nonexistent/token", error));
    EXPECT_EQ(error, "cannot read the token file '/nonexistent/token': No such file or directory");
}

TEST(HttpToken, OnlyTheWholeTokenMatches) {
    EXPECT_TRUE(sameToken("abc123", "abc123"));
    // The near misses are nothing at all, one character short, one too many, a wrong last
    // character, the wrong case and a wrong first character.
    for (const char* given : {"", "abc12", "abc1234", "abc124", "ABC123", "xbc123"})
        EXPECT_FALSE(sameToken(given, "abc123")) << given;
    // A plain comparison would find these two equal, so an empty token needs its own refusal.
    EXPECT_FALSE(sameToken("", "")) << "no token set lets nothing in";
}

TEST(HttpQuality, MeaningOfTheBits) {
    QualityBits bits;  // 0x40 not read, 0x20 chatter
    struct Case {
        uint8_t quality;
        bool removed;
        const char* meaning;
    };
    const Case cases[] = {
        {.quality = 0x00, .removed = false, .meaning = "good"},
        {.quality = 0x40, .removed = false, .meaning = "not read"},
        {.quality = 0x40, .removed = true, .meaning = "card removed"},
        {.quality = 0x20, .removed = false, .meaning = "chatter-blocked"},
        {.quality = 0x60, .removed = true, .meaning = "card removed, chatter-blocked"},
        {.quality = 0x41, .removed = false, .meaning = "not read, other bits 0x01"},
        {.quality = 0x80, .removed = false, .meaning = "other bits 0x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(qualityMeaning(c.quality, bits, c.removed), c.meaning) << int(c.quality);
    // A configuration's own default quality is what "not read" means.
    EXPECT_EQ(qualityMeaning(0x40, QualityBits{0x10, 0x20}, false), "other bits 0x40");
    EXPECT_EQ(qualityMeaning(0x10, QualityBits{0x10, 0x20}, true), "card removed");
    // ClockQuality's bits, only where the configuration sets them.
    EXPECT_EQ(qualityMeaning(0x44, QualityBits{0x40, 0x20, 0x04}, true), "card removed, clock not synchronised");
    EXPECT_EQ(qualityMeaning(0x04, QualityBits{0x40, 0x20, 0x04}, false), "clock not synchronised");
    EXPECT_EQ(qualityMeaning(0x04, bits, false), "other bits 0x04");
    // CountLostQuality's, only where a tag counts.
    EXPECT_EQ(qualityMeaning(0x41, QualityBits{0x40, 0x20, 0, 0, 0x01}, true), "card removed, edges lost");
    EXPECT_EQ(qualityMeaning(0x01, bits, false), "other bits 0x01");
}

TEST(HttpQuality, FeedbackBitsMeanNotAsCommandedOnlyWhereTheConfigurationSupervisesOutputs) {
    EXPECT_EQ(qualityMeaning(0x04, QualityBits{0x40, 0x20, 0, 0x04}, false), "not as commanded");
    EXPECT_EQ(qualityMeaning(0x14, QualityBits{0x40, 0x20, 0, 0x04}, false), "not as commanded, other bits 0x10");
    EXPECT_EQ(qualityMeaning(0x04, QualityBits{}, false), "other bits 0x04");
}

// The console's record lines and the page read chatter-blocked by one rule:
// every chatter bit set. Here the chatter bits share 0x40 with the default
// quality, which a removed card's records carry alone.
TEST(HttpQuality, ChatterBlockedNeedsEveryChatterBit) {
    const QualityBits bits{.notRead = 0x40, .chatter = 0x60};
    TagEntry tag;
    tag.type = "DI";
    tag.chatterBits = bits.chatter;
    struct Case {
        uint8_t quality;
        bool blocked;
    };
    // The rule is that quality & 0x60 equals 0x60. For 0x40 the result is 0x40 and for 0x20 it is
    // 0x20, so neither is blocked. 0x61 and 0xE0 give 0x60, and their further bits do not matter.
    const Case cases[] = {{0x00, false}, {0x40, false}, {0x20, false}, {0x60, true}, {0x61, true}, {0xE0, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(tag.blockedIn(c.quality), c.blocked) << int(c.quality);
        // The text for the page must agree with blockedIn row by row, even with the card reported
        // as removed.
        EXPECT_EQ(qualityMeaning(c.quality, bits, true).find("chatter-blocked") != std::string::npos, c.blocked)
            << int(c.quality);
    }
    // With no chatter bits, "all of them are set" would hold for any quality, so zero has to be
    // treated apart.
    tag.chatterBits = 0;  // a tag that cannot be blocked
    EXPECT_FALSE(tag.blockedIn(0xFF));
}

TEST(HttpCardLog, CardLinesOfTheDriversLog) {
    using Kind = CardLogLine::Kind;
    // healthy and failCount are compared for the kinds Probes and Requested. In the other rows
    // they are fillers.
    struct Case {
        const char* line;
        Kind kind;
        int bus, id;
        bool healthy;
        int failCount;
    };
    // A Requested line has no I2CBus or ID field: the pair comes from interface=, where 2_-3 means
    // bus 2 and ID -3, the minus belonging to the ID. A successful request counts as healthy with
    // no failed probes. A known tag with a bus that is not a number gives None, as an empty line
    // does.
    const Case cases[] = {
        {.line = "2026-01-01 10:00:00.123 ERROR DIDO_Driver: [DI_CARD_REMOVED] I2CBus=1 ID=1",
         .kind = Kind::Removed,
         .bus = 1,
         .id = 1,
         .healthy = false,
         .failCount = 0},
        {.line = "2026-01-01 10:00:00.123 INFO DIDO_Driver: [DI_CARD_RECOVERED] I2CBus=2 ID=7",
         .kind = Kind::Recovered,
         .bus = 2,
         .id = 7,
         .healthy = false,
         .failCount = 0},
        {.line = "2026-01-01 10:00:00.123 DEBUG DIDO_Driver: [HEALTH CHANGE] Interface=1_0 Chip=4 I2CBus=1 ID=0 | "
                 "Healthy=1 "
                 "FailCount=3",
         .kind = Kind::Probes,
         .bus = 1,
         .id = 0,
         .healthy = true,
         .failCount = 3},
        {.line = "2026-01-01 10:00:00.123 INFO DIDO_Driver: [GPIO_INIT] SUCCESS interface=1_1 chip=5 fd=7 pins=3",
         .kind = Kind::Requested,
         .bus = 1,
         .id = 1,
         .healthy = true,
         .failCount = 0},
        {.line = "2026-01-01 10:00:00.123 INFO DIDO_Driver: [GPIO_INIT] SUCCESS interface=2_-3 chip=9 fd=7 pins=3 "
                 "events=1",
         .kind = Kind::Requested,
         .bus = 2,
         .id = -3,
         .healthy = true,
         .failCount = 0},
        {.line = "[DI_CARD_REMOVED] I2CBus=x ID=1",
         .kind = Kind::None,
         .bus = 0,
         .id = 0,
         .healthy = false,
         .failCount = 0},
        {.line = "", .kind = Kind::None, .bus = 0, .id = 0, .healthy = false, .failCount = 0},
    };
    for (const Case& c : cases) {
        CardLogLine parsed = parseCardLogLine(c.line);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        // For a line that says nothing about a card the remaining fields carry no promise, so they
        // are not compared.
        if (c.kind == Kind::None) continue;
        EXPECT_EQ(parsed.bus, c.bus) << c.line;
        EXPECT_EQ(parsed.id, c.id) << c.line;
        if (c.kind == Kind::Probes || c.kind == Kind::Requested) {
            EXPECT_EQ(parsed.healthy, c.healthy);
            EXPECT_EQ(parsed.failCount, c.failCount);
        }
    }
}

// The lines that say how the event mode reads a card; the default
// configuration's request line says nothing of it.
TEST(HttpCardLog, LineModesOfTheDriversLog) {
    using Kind = CardLogLine::Kind;
    struct Case {
        const char* line;
        Kind kind;
        int bus, id;
        const char* mode;
    };
    const Case cases[] = {
        {"INFO DIDO_Driver: [GPIO_INIT] SUCCESS interface=1_1 chip=5 fd=7 pins=3", Kind::Requested, 1, 1, ""},
        {"INFO DIDO_Driver: [GPIO_INIT] SUCCESS interface=1_0 chip=4 fd=7 pins=3 events=1", Kind::Requested, 1, 0,
         "edge events"},
        {"INFO DIDO_Driver: [GPIO_INIT] Interface=1_2 chip=6 gives no edge events (errno 6: No such device or "
         "address); its lines are polled",
         Kind::Mode, 1, 2, "polled (no edge events)"},
        {"WARN DIDO_Driver: [EVENTS] I2CBus=1 ID=0 Chip=4: an input changed with no edge event; the card's interrupt "
         "has stopped, its lines are polled every cycle from now on",
         Kind::Mode, 1, 0, "polled every cycle (interrupt stopped)"},
        {"WARN DIDO_Driver: [EVENTS] I2CBus=3 ID=1 Chip=9: its request reports POLLHUP | POLLERR; its events are not "
         "waited for any more, its health probes read it",
         Kind::Mode, 3, 1, "probed only (its chip is gone)"},
        {"WARN DIDO_Driver: [EVENTS] I2CBus=1 ID=0 Chip=4 lost 17 edge events; the levels are read again", Kind::None,
         0, 0, ""},
        {"INFO DIDO_Driver: [GPIO_INIT] Interface=1_2 adding pin[0]=3", Kind::None, 0, 0, ""},
    };
    for (const Case& c : cases) {
        CardLogLine parsed = parseCardLogLine(c.line);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        EXPECT_EQ(parsed.mode, c.mode) << c.line;
        if (c.kind == Kind::None) continue;
        EXPECT_EQ(parsed.bus, c.bus) << c.line;
        EXPECT_EQ(parsed.id, c.id) << c.line;
    }
}

TEST(HttpRequestText, TokenLikeQueryValuesAreNeverShown) {
    const struct {
        const char* request;
        const char* shown;
    } cases[] = {
        {"POST /api/write?tag=6&value=1", "POST /api/write?tag=6&value=1"},
        {"POST /api/write?tag=6&token=s3cret&value=1", "POST /api/write?tag=6&token=(hidden)&value=1"},
        {"POST /api/write?X-Dido-Token=a&tag=6", "POST /api/write?X-Dido-Token=(hidden)&tag=6"},
        {"GET /api/state?k=0123456789abcdef0123", "GET /api/state?k=(hidden)"},
        {"GET /api/history?tag=12345", "GET /api/history?tag=12345"},
    };
    for (const auto& c : cases) EXPECT_EQ(printableRequest(c.request), c.shown) << c.request;
}

TEST(HttpHostRule, OnlyTheGivenNamesInAnyCaseWithAnyPort) {
    const std::vector<std::string> names = {"127.0.0.1", "localhost", "::1", "rtu7.plant"};
    const struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", true}, {"127.0.0.1", true},       {"LocalHost:80", true},         {"[::1]:8080", true},
        {"rtu7.plant", true},     {"evil.test:8080", false}, {"127.0.0.1.evil.test", false}, {"", false},
        {"[::1", false},          {"[::1]x", false},         {"localhost.:80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, names), c.allowed) << c.host;
}

TEST(HttpWarning, OnlyLoopbackAddressesCountAsThisMachine) {
    for (const char* address : {"127.0.0.1", "127.3.4.5", "::1", "localhost"})
        EXPECT_TRUE(isLoopbackAddress(address)) << address;
    for (const char* address : {"0.0.0.0", "::", "192.168.1.10", "128.0.0.1", "fe80::1", "rtu7.plant"})
        EXPECT_FALSE(isLoopbackAddress(address)) << address;
}

TEST(HttpTokenGuard, FiveWrongTokensThenWaitsThatDoubleUntilARightOne) {
    using namespace std::chrono_literals;
    TokenGuard guard;
    auto t = TokenGuard::Clock::time_point{} + 1h;
    for (int i = 1; i < TokenGuard::kFreeTries; ++i) {
        EXPECT_FALSE(guard.failed("10.0.0.1", t)) << i;
        EXPECT_EQ(guard.waitFor("10.0.0.1", t).count(), 0) << "no wait before the fifth";
    }
    EXPECT_TRUE(guard.failed("10.0.0.1", t)) << "the fifth begins the slow-down, told once";
    EXPECT_EQ(guard.waitFor("10.0.0.1", t), 1000ms);
    EXPECT_EQ(guard.waitFor("10.0.0.2", t).count(), 0) << "per address";
    t += 1000ms;
    EXPECT_EQ(guard.waitFor("10.0.0.1", t).count(), 0);
    EXPECT_FALSE(guard.failed("10.0.0.1", t)) << "not told again";
    EXPECT_EQ(guard.waitFor("10.0.0.1", t), 2000ms);
    t += 2000ms;
    guard.failed("10.0.0.1", t);
    EXPECT_EQ(guard.waitFor("10.0.0.1", t), 4000ms);
    guard.passed("10.0.0.1");
    EXPECT_EQ(guard.waitFor("10.0.0.1", t).count(), 0) << "a right token ends it";
    EXPECT_FALSE(guard.failed("10.0.0.1", t)) << "and the count starts again";
}

TEST(HttpSelections, AnOperateNeedsItsOwnLiveSelect) {
    using namespace std::chrono_literals;
    OperateSelections selections;
    auto t = OperateSelections::Clock::time_point{} + 1h;
    auto select = [&](int index, const char* from, double value) {
        return selections.select(index, {from, value, t + 10s}, t);
    };
    std::string why;
    EXPECT_FALSE(selections.take(6, "a", 1, t, why));
    EXPECT_EQ(why, "tag 6 is not selected: select it first");
    const struct {
        const char* what;
        const char* operateFrom;
        double operateValue;
        std::chrono::seconds after;
        const char* why;  // null: operates
    } cases[] = {
        {"the same client and value in time", "a", 1, 9s, nullptr},
        {"another value", "a", 0, 1s, "tag 6 was selected for another value"},
        {"another address", "b", 1, 1s, "tag 6 was selected from another address"},
        {"too late", "a", 1, 10s, "the select of tag 6 ran out: select it again"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(select(6, "a", 1)) << c.what;
        why.clear();
        bool operated = selections.take(6, c.operateFrom, c.operateValue, t + c.after, why).has_value();
        EXPECT_EQ(operated, c.why == nullptr) << c.what;
        if (c.why) {
            EXPECT_EQ(why, c.why) << c.what;
        }
        EXPECT_FALSE(selections.take(6, "a", 1, t + 1s, why)) << c.what << ": a select serves one operate at most";
    }
    EXPECT_FALSE(select(7, "a", 1));
    EXPECT_TRUE(select(7, "a", 0)) << "selecting again replaces the live select";
    EXPECT_FALSE(selections.cancel(7, "b")) << "only its own client cancels it";
    EXPECT_TRUE(selections.cancel(7, "a"));
    EXPECT_FALSE(selections.take(7, "a", 0, t, why));
}

TEST(HttpRequestText, ControlCharactersCannotForgeConsoleLines) {
    EXPECT_EQ(printableRequest("POST /api/write?tag=1"), "POST /api/write?tag=1");
    // Carriage return and line feed become one question mark each, so the text stays on its line.
    // The escape character is replaced too, which leaves the harmless letters [2J behind.
    EXPECT_EQ(printableRequest("GET /a\r\n12:00:00.000 write x\x1b[2J"), "GET /a??12:00:00.000 write x?[2J");
    // Long text is cut to its first 160 characters and marked with three dots, 163 in all.
    EXPECT_EQ(printableRequest(std::string(500, 'a')), std::string(160, 'a') + "...");
}

// Two tags on two cards of bus 1: an input on ID 0 and an output on ID 2. The output starts as a
// copy of the input, so a field set before the copy applies to both unless it is changed after it.
TagList cardList() {
    TagList list;
    TagEntry in;
    in.index = 0, in.name = "DoorOpen", in.type = "DI", in.interfaceName = "DI1", in.interfaceFound = true;
    in.i2cBus = 1, in.id = 0;
    TagEntry out = in;
    out.index = 1, out.name = "Siren", out.type = "DO", out.interfaceName = "DOX", out.id = 2;
    list.tags = {in, out};
    return list;
}

TEST(HttpLiveFeed, RecordsCardsAndWritesBecomeOrderedEvents) {
    LiveFeed feed;
    TagList list = cardList();
    uint64_t start = feed.lastSequence();
    int64_t t = wallClockMs();
    feed.record(0, &list.tags[0], ExternTagData{1.0, 0x00, t});
    feed.cardRemoved(1, 0, t + 1);
    feed.record(0, &list.tags[0], ExternTagData{1.0, 0x40, t + 2});
    feed.write({"127.0.0.1:5000", t + 3, 1, "Siren", 1.0, 0, {}, "", ""});

    LiveFeed::Batch batch = feed.waitAfter(start, std::chrono::milliseconds(0));
    ASSERT_FALSE(batch.resync);
    ASSERT_EQ(batch.events.size(), 5u) << "record, card present (first good input), card removed, record, write";
    std::vector<std::string> kinds;
    for (const std::string& text : batch.events) kinds.push_back(nlohmann::json::parse(text)["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"record", "card", "card", "record", "write"}));
    auto removed = nlohmann::json::parse(batch.events[2]);
    EXPECT_EQ(removed["state"], "removed");
    EXPECT_EQ(removed["since"], t + 1);
    EXPECT_EQ(removed["failed_probes"], 4) << "the driver removes a card at its fourth failed probe in a row";
    EXPECT_EQ(removed["failed_probes_or_more"], true);
    EXPECT_EQ(nlohmann::json::parse(batch.events[3])["quality_text"], "card removed");

    auto current = [](int, ExternTagData& data) {
        data = ExternTagData{1.0, 0x40, 0};
        return true;
    };
    nlohmann::json state = feed.state(list, true, current);
    EXPECT_EQ(state["seq"], batch.last);
    EXPECT_EQ(state["tags"][0]["quality_text"], "card removed");
    EXPECT_EQ(state["cards"][0]["state"], "removed");
    EXPECT_EQ(state["cards"][1]["outputs"], 1);
    EXPECT_EQ(state["soe"][0]["timestamp"], t + 2) << "newest first";
    EXPECT_EQ(state["tags"][0]["changes"], 2);
    EXPECT_EQ(state["writes"][0]["from"], "127.0.0.1:5000");
    EXPECT_EQ(feed.history(0).size(), 2u);

    // Nothing new: the wait ends empty at its time-out.
    EXPECT_TRUE(feed.waitAfter(batch.last, std::chrono::milliseconds(10)).events.empty());
}

TEST(HttpLiveFeed, TheEventListIsNewestFirstByEachRecordsOwnTimeHoweverLateItIsDrained) {
    LiveFeed feed;
    TagList list = cardList();
    const int64_t t = wallClockMs();
    // The input's change at t + 5 is drained first; the output's write record
    // of t + 2 after it, and another record of t + 5 after that.
    feed.record(0, &list.tags[0], ExternTagData{1.0, 0x00, t + 5});
    feed.record(1, &list.tags[1], ExternTagData{1.0, 0x00, t + 2});
    feed.record(1, &list.tags[1], ExternTagData{0.0, 0x04, t + 5});
    feed.record(0, &list.tags[0], ExternTagData{0.0, 0x00, t + 1});
    auto none = [](int, ExternTagData&) { return false; };
    const nlohmann::json soe = feed.state(list, false, none)["soe"];
    ASSERT_EQ(soe.size(), 4u);
    std::vector<std::pair<int64_t, int>> order;
    for (const nlohmann::json& entry : soe) order.emplace_back(entry["timestamp"].get<int64_t>() - t, entry["tag"]);
    EXPECT_EQ(order, (std::vector<std::pair<int64_t, int>>{{5, 1}, {5, 0}, {2, 1}, {1, 0}}))
        << "one millisecond's records newest first, as they came";
}

// A point's kind is beside its type only where it has one; a counter's
// says which edges it counts, from which the page shows its rate.
TEST(HttpLiveFeed, APointsKindIsInItsRowOnlyWhereItHasOne) {
    LiveFeed feed;
    TagList list = cardList();
    TagEntry breaker = list.tags[0], meter = list.tags[0];
    breaker.index = 2, breaker.pin2 = 4;
    meter.index = 3, meter.countEdges = "rising", meter.inverted = true;
    list.tags.push_back(breaker);
    list.tags.push_back(meter);
    auto none = [](int, ExternTagData&) { return false; };
    const nlohmann::json tags = feed.state(list, false, none)["tags"];
    EXPECT_FALSE(tags[0].contains("kind"));
    EXPECT_EQ(tags[2]["kind"], "double point");
    EXPECT_EQ(tags[2]["pin2"], 4);
    EXPECT_EQ(tags[3]["kind"], "inverted counter");
    EXPECT_EQ(tags[3]["count"], "rising");
    EXPECT_FALSE(tags[2].contains("count"));
}

TEST(HttpLiveFeed, ACardsLineModeIsInItsRowOnlyOnceALineSaysIt) {
    LiveFeed feed;
    TagList list = cardList();
    auto none = [](int, ExternTagData&) { return false; };
    EXPECT_FALSE(feed.state(list, false, none)["cards"][0].contains("mode"));
    uint64_t start = feed.lastSequence();
    feed.cardMode(1, 0, "edge events");
    feed.cardMode(1, 0, "edge events");
    feed.cardMode(1, 0, "polled every cycle (interrupt stopped)");
    LiveFeed::Batch batch = feed.waitAfter(start, std::chrono::milliseconds(0));
    ASSERT_EQ(batch.events.size(), 2u) << "one event per change of mode";
    EXPECT_EQ(nlohmann::json::parse(batch.events[1])["mode"], "polled every cycle (interrupt stopped)");
    EXPECT_EQ(feed.state(list, false, none)["cards"][0]["mode"], "polled every cycle (interrupt stopped)");
}

TEST(HttpLiveFeed, AStreamTooFarBehindIsToldToResync) {
    LiveFeed feed;
    TagList list = cardList();
    // More events than the feed keeps, so a reader starting from 0 has missed some that are gone.
    for (int i = 0; i < 5000; ++i) feed.record(0, &list.tags[0], ExternTagData{double(i % 2), 0, 1000 + i});
    LiveFeed::Batch behind = feed.waitAfter(0, std::chrono::milliseconds(0));
    EXPECT_TRUE(behind.resync);
    EXPECT_TRUE(behind.events.empty());
    // Even a batch that asks for a resync gives the newest number. Going back three from there
    // lies within what is kept, so exactly three events come.
    LiveFeed::Batch recent = feed.waitAfter(behind.last - 3, std::chrono::milliseconds(0));
    EXPECT_FALSE(recent.resync);
    EXPECT_EQ(recent.events.size(), 3u);
}

TEST(HttpLiveFeed, NonFiniteValuesStillMakeValidJson) {
    LiveFeed feed;
    TagList list = cardList();
    feed.record(0, &list.tags[0], ExternTagData{std::nan(""), 0, 1});
    auto batch = feed.waitAfter(0, std::chrono::milliseconds(0));
    // The record and the card found present, as the quality is good.
    ASSERT_EQ(batch.events.size(), 2u);
    // JSON has no notation for NaN, so the value must arrive as null for the text to parse.
    EXPECT_TRUE(nlohmann::json::parse(batch.events[0])["value"].is_null());
}

}  // namespace

namespace {

TEST(HttpLiveFeed, TheTimelineKeepsTheValueItsWindowOpensWith) {
    LiveFeed feed;
    TagList list = cardList();
    int64_t now = wallClockMs();
    constexpr int64_t kMinute = 60 * 1000;
    // Given oldest first: 20 minutes, 15 minutes and 30 seconds ago. The timestamps are passed in,
    // so the test need not wait for time to go by.
    for (int64_t at : {now - 20 * kMinute, now - 15 * kMinute, now - kMinute / 2})
        feed.record(0, &list.tags[0], ExternTagData{1.0, 0, at});
    nlohmann::json history = feed.history(0);
    // The oldest record is dropped. The one from 15 minutes ago stays because its value still held
    // when the window opened; without it the start of the timeline would have no value.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["timestamp"], now - 15 * kMinute);
    // Returns false, as if no current value could be read. The count of changes comes from the
    // feed's own records.
    auto none = [](int, ExternTagData&) { return false; };
    EXPECT_EQ(feed.tags(list, none)[0]["changes"], 1) << "only the change in the last minute counts";
}

}  // namespace
