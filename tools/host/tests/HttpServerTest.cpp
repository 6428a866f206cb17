// The console's live page server on the virtual board: its answers, and the
// guards that keep wrong, malformed, oversized or too many clients from the
// driver.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ConsoleProcess.h"
#include "LivePage.h"
#include "vboard/test_board.h"

namespace {

// A raw connection, for what a well-behaved client library would never send.
class RawClient {
public:
    // From 127.0.0.1, or from the loopback address `from` (host order).
    explicit RawClient(int port, uint32_t from = 0) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        connected_ = connectToPage(fd_, port, from);
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The status of the answer's first line; 0 when none came.
    int status() {
        std::string answer;
        char buffer[1024];
        while (answer.find("\r\n") == std::string::npos) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return numberAfter(answer, "HTTP/1.1 ", 0);
    }
    // Sends `request` and gives the status of its answer.
    int ask(const std::string& request) { return send(request) ? status() : 0; }

private:
    int fd_;
    bool connected_ = false;
};

class PageOnBoard : public LivePageTest {
protected:
    std::unique_ptr<httplib::Client> client(int port) {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        // Bounds a request to a server that does not answer, as the raw client's time-out does.
        c->set_read_timeout(10, 0);
        return c;
    }
};

TEST_F(PageOnBoard, ServesThePageItsFilesAndThePointList) {
    int port = startConsole({});
    ASSERT_GT(port, 0);
    auto http = client(port);
    for (const char* path : {"/", "/app.js", "/style.css"}) {
        auto res = http->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_FALSE(res->body.empty()) << path;
        // The policy must begin with this directive; what follows it is left open.
        EXPECT_EQ(res->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u) << path;
    }
    EXPECT_EQ(http->Get("/nothing-here")->status, 404);

    // Moves tag 0 away from its starting value and waits for the record, so the list below must
    // show a live value.
    board.setInput(4, 0, 0);
    ASSERT_NE(console->waitForLine({"record", "tag 0", "value=1"}), "");
    auto res = http->Get("/api/tags");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto tags = nlohmann::json::parse(res->body);
    ASSERT_EQ(tags.size(), 9u);
    EXPECT_EQ(tags[0]["name"], "DoorOpen");
    EXPECT_EQ(tags[0]["value"], 1.0);
    EXPECT_EQ(tags[0]["quality_text"], "good");
    EXPECT_EQ(tags[0]["card"], "DI1 (bus 1, ID 0)");
    EXPECT_EQ(tags[6]["output"], true);
    EXPECT_EQ(tags[6]["quality_text"], "not read") << "outputs keep the default quality";

    // The event stream replays what followed a given point, then goes on live.
    std::string stream;
    // Returning false ends the request, which would otherwise stay open for further events. The
    // search covers the whole text so far, since a piece of the stream may end in the middle of an
    // event.
    http->Get("/api/events?after=0", [&](const char* data, std::size_t length) {
        stream.append(data, length);
        return stream.find("\"value\":1.0") == std::string::npos;  // stop once tag 0's change is in
    });
    EXPECT_NE(stream.find("data: {"), std::string::npos) << stream;
    EXPECT_NE(stream.find("\"kind\":\"record\""), std::string::npos) << stream;
}

TEST_F(PageOnBoard, WritesNeedTheTokenAndValidParameters) {
    int port = startConsole({"--http-writes", "--token-file", tokenFile});
    ASSERT_GT(port, 0);
    EXPECT_NE(console->waitForLine({"serving", "writes need the token of --token-file"}), "")
        << "a token from a file is not shown";
    auto http = client(port);
    struct Case {
        const char* what;
        std::string target;
        const char* token;  // null: no header
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {.what = "no token",
         .target = "/api/write?tag=6&value=1",
         .token = nullptr,
         .status = 403,
         .reason = "wrong or missing token"},
        {.what = "wrong token",
         .target = "/api/write?tag=6&value=1",
         .token = "0123456789abcdef0123456789abcdeX",
         .status = 403,
         .reason = "wrong or missing token"},
        {.what = "token prefix",
         .target = "/api/write?tag=6&value=1",
         .token = "0123456789abcdef",
         .status = 403,
         .reason = "wrong or missing token"},
        {.what = "no tag",
         .target = "/api/write?value=1",
         .token = kToken.c_str(),
         .status = 400,
         .reason = "tag must be a tag index"},
        {.what = "tag not a number",
         .target = "/api/write?tag=six&value=1",
         .token = kToken.c_str(),
         .status = 400,
         .reason = "tag must be a tag index"},
        {.what = "no such tag",
         .target = "/api/write?tag=99&value=1",
         .token = kToken.c_str(),
         .status = 400,
         .reason = "there is no tag 99"},
        {.what = "an input",
         .target = "/api/write?tag=0&value=1",
         .token = kToken.c_str(),
         .status = 400,
         .reason = "tag 0 is not an output (DO)"},
        {.what = "value 2",
         .target = "/api/write?tag=6&value=2",
         .token = kToken.c_str(),
         .status = 400,
         .reason = "value must be 0 or 1"},
        {.what = "no value",
         .target = "/api/write?tag=6",
         .token = kToken.c_str(),
         .status = 400,
         .reason = "value must be 0 or 1"},
    };
    for (const Case& c : cases) {
        httplib::Headers headers;
        if (c.token) headers.emplace("X-Dido-Token", c.token);
        auto res = http->Post(c.target.c_str(), headers, "", "text/plain");
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        EXPECT_EQ(nlohmann::json::parse(res->body)["error"], c.reason) << c.what;
        EXPECT_NE(console->waitForLine({"http", "refused POST " + c.target, std::to_string(c.status), c.reason},
                                       std::chrono::seconds(5)),
                  "")
            << c.what << ": the console logs the refusal";
    }
    EXPECT_EQ(board.level(6, 0), 1) << "no refused write reached the board";
    EXPECT_EQ(http->Get("/api/write?tag=6&value=1")->status, 404) << "a write is a POST";

    auto res = http->Post("/api/write?tag=6&value=1", {{"X-Dido-Token", kToken}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto answer = nlohmann::json::parse(res->body);
    EXPECT_EQ(answer["result"], 0);
    EXPECT_EQ(answer["name"], "Siren");
    EXPECT_EQ(board.level(6, 0), 0) << "an expander output is driven inverted";
    std::string line = console->waitForLine({"http", "write tag 6", "Siren", "value=1 result=0 from 127.0.0.1:"});
    EXPECT_NE(line, "");
    auto state = nlohmann::json::parse(http->Get("/api/state")->body);
    ASSERT_EQ(state["writes"].size(), 1u);
    EXPECT_EQ(state["writes"][0]["from"], answer["from"]);
    EXPECT_EQ(state["writes_enabled"], true);

    // A gpioset that fails is a failed write, though writeTag returns 0.
    board.failTool("gpioset", EIO);
    res = http->Post("/api/write?tag=6&value=0", {{"X-Dido-Token", kToken}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    answer = nlohmann::json::parse(res->body);
    EXPECT_EQ(answer["failed"], true);
    EXPECT_FALSE(answer["log"].empty());
    EXPECT_NE(console->waitForLine({"http", "write tag 6", "value=0", "FAILED, the driver's log says:"}), "");
    EXPECT_EQ(board.level(6, 0), 0) << "the failed write drove nothing";
}

// Without --token-file the console makes a token and prints it; that token,
// and no other, lets a write through.
TEST_F(PageOnBoard, ThePrintedTokenLetsAWriteThrough) {
    int port = startConsole({"--http-writes"});
    ASSERT_GT(port, 0);
    const std::string serving = console->waitForLine({"serving", "(writes need the token "});
    const std::string key = "(writes need the token ";
    ASSERT_NE(serving.find(key), std::string::npos) << serving;
    // The token is what stands between the key and the closing bracket.
    std::string token = serving.substr(serving.find(key) + key.size());
    token = token.substr(0, token.find(')'));
    // Stops here if the cut went wrong, before a broken token causes a puzzling refusal below.
    ASSERT_GE(token.size(), 16u) << serving;
    auto http = client(port);
    // The token of the fixture's file was not given to this console, so it must count as wrong.
    auto refused = http->Post("/api/write?tag=6&value=1", {{"X-Dido-Token", kToken}}, "", "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << "another token is refused";
    EXPECT_EQ(board.level(6, 0), 1);
    auto res = http->Post("/api/write?tag=6&value=1", {{"X-Dido-Token", token}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(board.level(6, 0), 0) << "an expander output is driven inverted";
}

TEST_F(PageOnBoard, WithoutHttpWritesEveryWriteIsRefused) {
    int port = startConsole({"--token-file", tokenFile});
    ASSERT_GT(port, 0);
    EXPECT_NE(console->waitForLine({"serving", "read-only: start with --http-writes"}), "");
    // The token is the right one. The refusal can only come from writes being off.
    auto res = client(port)->Post("/api/write?tag=6&value=1", {{"X-Dido-Token", kToken}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(nlohmann::json::parse(res->body)["error"], "writes are off: the console runs without --http-writes");
    EXPECT_NE(console->waitForLine({"http", "refused", "403 writes are off"}), "");
    EXPECT_EQ(board.level(6, 0), 1);
}

// The card rows at the driver's default log level, which logs no debug line:
// the failed probes still come from the lines it does log.
TEST_F(PageOnBoard, CardHealthNamesFailedProbesAtTheDefaultLogLevel) {
    int port = startConsole({});
    ASSERT_GT(port, 0);
    auto http = client(port);
    // DI2's row once it shows `wanted`, or its last row when it never does.
    auto cardWhen = [&](const nlohmann::json& wanted) {
        // Holds three of the row's fields, so it can be compared with `wanted` as a whole, and a
        // failed check prints both.
        nlohmann::json last;
        // Up to 100 tries with 50 ms between them, about five seconds plus the time of the
        // requests. Probing takes place in the driver, so the state follows a change on the board
        // with a delay.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const nlohmann::json state = nlohmann::json::parse(http->Get("/api/state")->body);
            for (const auto& card : state["cards"]) {
                if (card["interface"] != "DI2") continue;
                last = {{"state", card["state"]},
                        {"failed_probes", card["failed_probes"]},
                        {"failed_probes_or_more", card["failed_probes_or_more"]}};
            }
            if (last == wanted) break;
            usleep(50 * 1000);
        }
        return last;
    };
    const nlohmann::json present = {{"state", "present"}, {"failed_probes", 0}, {"failed_probes_or_more", false}};
    // Waiting for the card to be present first makes the removal below a change seen by the
    // running driver.
    EXPECT_EQ(cardWhen(present), present);
    // Chip 5 is the card behind DI2.
    board.pull(5);
    // The removal line alone proves four failed probes, so the count is given as a lower bound.
    const nlohmann::json removed = {{"state", "removed"}, {"failed_probes", 4}, {"failed_probes_or_more", true}};
    EXPECT_EQ(cardWhen(removed), removed);
    board.putBack(5);
    // Once the card is back the count returns to 0 and is exact again.
    EXPECT_EQ(cardWhen(present), present);
}

TEST_F(PageOnBoard, OversizedAndMalformedRequestsAreRefusedAndTheServerGoesOn) {
    int port = startConsole({"--http-writes", "--token-file", tokenFile});
    ASSERT_GT(port, 0);
    struct Case {
        const char* what;
        std::string request;
        int status;
        bool mayReset = false;  // closed with unread bytes: the kernel's reset may overtake the answer
    };
    const Case cases[] = {
        {.what = "a body beyond the limit",
         .request = "POST /api/write?tag=6&value=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dido-Token: " + kToken +
                    "\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'a'),
         .status = 413,
         .mayReset = true},
        {.what = "a request line beyond the limit",
         .request = "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         .status = 414},
        {.what = "a header line beyond the limit",
         .request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n",
         .status = 400},
        {.what = "not HTTP", .request = "HELLO\r\n\r\n", .status = 400},
    };
    for (const Case& c : cases) {
        RawClient raw(port);
        ASSERT_TRUE(raw.connected()) << c.what;
        raw.send(c.request);  // the server may close before it has read everything
        int status = raw.status();
        if (c.mayReset && status == 0) continue;
        EXPECT_EQ(status, c.status) << c.what;
    }
    EXPECT_EQ(board.level(6, 0), 1) << "the oversized write drove nothing";
    auto res = client(port)->Get("/api/tags");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(PageOnBoard, ClientsBeyondTheLimitAreRefusedUntilOthersLeave) {
    int port = startConsole({});
    ASSERT_GT(port, 0);
    // Slow clients: connected, sending nothing. Each holds one of the places one address may have (16).
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 24; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Accepting is asynchronous: wait until the server has taken all of them,
    // which a sanitizer build on a loaded machine may take seconds to do.
    int status = 0;
    for (int attempt = 0; attempt < 400 && status != 503; ++attempt) {
        RawClient extra(port);
        extra.send("GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        status = extra.status();
        if (status != 503) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 503);
    // The driver goes on meanwhile.
    board.setInput(4, 1, 0);
    EXPECT_NE(console->waitForLine({"record", "tag 1", "value=1"}, std::chrono::seconds(5)), "");
    idle.clear();
    int after = 0;
    for (int attempt = 0; attempt < 100 && after != 200; ++attempt) {
        auto res = client(port)->Get("/api/tags");
        after = res ? res->status : 0;
        if (after != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(after, 200) << "served again once the slow clients left";
}

TEST_F(PageOnBoard, EventStreamsBeyondTheirLimitAreRefused) {
    int port = startConsole({});
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(std::make_unique<RawClient>(port));
        streams.back()->send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(streams.back()->status(), 200) << "stream " << i;
    }
    RawClient ninth(port);
    ninth.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(ninth.status(), 503);
    streams.pop_back();
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        RawClient again(port);
        again.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        status = again.status();
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200) << "a closed stream frees its place";
}

TEST_F(PageOnBoard, QuitEndsTheConsoleWhileStreamsAreOpen) {
    int port = startConsole({});
    ASSERT_GT(port, 0);
    RawClient stream(port);
    stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(stream.status(), 200);
    RawClient slow(port);  // connected, never sends
    ASSERT_TRUE(slow.connected());
    auto began = std::chrono::steady_clock::now();
    console->send("quit");
    EXPECT_EQ(console->finish(std::chrono::seconds(20)), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_NE(console->waitForLine({"end", "quit"}, std::chrono::seconds(1)), "");
    std::printf("quit with an open stream and a silent client took %lld ms\n", static_cast<long long>(took.count()));
}

}  // namespace

namespace {

TEST_F(PageOnBoard, AnotherConfigurationStartedReloadsThePage) {
    int port = startConsole({});
    ASSERT_GT(port, 0);
    auto http = client(port);
    // Remembered before the change, so the stream asked for later also covers events that happen
    // before it is opened.
    uint64_t seq = nlohmann::json::parse(http->Get("/api/state")->body)["seq"];
    console->send("stop");
    console->send("start " EXAMPLES_DIR "/example.xml");
    // Waits for the answer to the start, so that the new configuration is in place before the page
    // is asked.
    ASSERT_NE(console->waitForLine({"start", "example.xml ->"}), "");
    std::string stream;
    auto res = http->Get(("/api/events?after=" + std::to_string(seq)).c_str(), [&](const char* data, std::size_t size) {
        stream.append(data, size);
        // Ends the stream as soon as the reload event is in; without it the request would stay
        // open.
        return stream.find("\"kind\":\"reload\"") == std::string::npos;
    });
    EXPECT_NE(stream.find("\"kind\":\"reload\""), std::string::npos) << stream;
    auto state = nlohmann::json::parse(http->Get("/api/state")->body);
    EXPECT_EQ(state["config"], EXAMPLES_DIR "/example.xml");
    // Four tags here against nine in the demo configuration, so the old table cannot pass for the
    // new one.
    EXPECT_EQ(state["tags"].size(), 4u);
}

}  // namespace

namespace {

std::string post(const std::string& target, const std::string& token) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dido-Token: " + token +
           "\r\nContent-Length: 0\r\n\r\n";
}

constexpr uint32_t kOtherAddress = INADDR_LOOPBACK + 1;  // 127.0.0.2

TEST_F(PageOnBoard, OnlyRequestsForTheConsolesOwnNamesAreAnswered) {
    int port = startConsole({"--http-host", "rtu7.plant"});
    ASSERT_GT(port, 0);
    const std::string p = std::to_string(port);
    const struct {
        std::string host;  // empty: no Host line
        int status;
    } cases[] = {
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"rtu7.plant", 200},
        {"RTU7.plant:" + p, 200},
        {"", 421},
        {"evil.test:" + p, 421},
        {"rtu7.plant.evil.test", 421},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/", "/api/state", "/api/events"}) {
            RawClient raw(port);
            std::string host = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
            EXPECT_EQ(raw.ask(std::string("GET ") + path + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"),
                      c.status)
                << c.host << " " << path;
        }
    }
}

TEST_F(PageOnBoard, APostWithoutLengthIsAnsweredAtOnce) {
    int port = startConsole({"--http-writes", "--token-file", tokenFile});
    ASSERT_GT(port, 0);
    RawClient raw(port);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(
        raw.ask("POST /api/write?tag=6&value=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dido-Token: " + kToken + "\r\n\r\n"),
        411);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << "not after the time-out";
    EXPECT_EQ(board.level(6, 0), 1);
}

TEST_F(PageOnBoard, WrongTokensSlowTheirAddressAloneAndAreToldOnce) {
    int port = startConsole({"--http-writes", "--token-file", tokenFile});
    ASSERT_GT(port, 0);
    const std::string wrong = "ffffffffffffffffffffffffffffffff";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(RawClient(port).ask(post("/api/write?tag=6&value=1", wrong)), 403) << i;
    EXPECT_EQ(RawClient(port).ask(post("/api/write?tag=6&value=1", kToken)), 429) << "even the right one waits";
    EXPECT_EQ(RawClient(port).ask(post("/api/write?tag=6&value=1", wrong)), 429);
    EXPECT_EQ(board.level(6, 0), 1);
    EXPECT_EQ(RawClient(port, kOtherAddress).ask(post("/api/write?tag=6&value=1", kToken)), 200)
        << "another address is not slowed";
    EXPECT_NE(console->waitForLine({"http", "5 wrong tokens from 127.0.0.1", "(told once)"}), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(RawClient(port).ask(post("/api/write?tag=6&value=0", kToken)), 200) << "after the wait";
    ASSERT_NE(console->waitForLine({"http", "write tag 6", "value=0 result=0 from 127.0.0.1:"}), "");
    int told = 0, refusedLines = 0;
    for (const std::string& line : console->outputLines()) {
        told += contains(line, "wrong tokens from") ? 1 : 0;
        refusedLines += contains(line, "403 wrong or missing token") ? 1 : 0;
    }
    EXPECT_EQ(told, 1);
    EXPECT_EQ(refusedLines, 5) << "the tries that waited are not a line each";
}

TEST_F(PageOnBoard, SelectThenOperateDrivesAnOutputAndEveryStepIsLogged) {
    int port = startConsole(
        {"--http-writes", "--token-file", tokenFile, "--http-select-before-operate", "--http-operate-seconds", "1"});
    ASSERT_GT(port, 0);
    auto http = client(port);
    auto postJson = [&](const std::string& target, int status) {
        auto res = http->Post(target.c_str(), {{"X-Dido-Token", kToken}}, "", "text/plain");
        EXPECT_TRUE(res) << target;
        if (!res) return nlohmann::json();
        EXPECT_EQ(res->status, status) << target << " " << res->body;
        return nlohmann::json::parse(res->body);
    };
    EXPECT_EQ(postJson("/api/write?tag=6&value=1", 409)["error"],
              "writes go select, then operate: POST /api/select, then /api/operate");
    EXPECT_EQ(postJson("/api/operate?tag=6&value=1", 409)["error"], "tag 6 is not selected: select it first");
    auto selected = postJson("/api/select?tag=6&value=1", 200);
    EXPECT_EQ(selected["name"], "Siren");
    EXPECT_EQ(selected["operate_within_ms"], 1000);
    EXPECT_TRUE(selected.contains("current")) << "the tag's state comes with the select";
    EXPECT_EQ(board.level(6, 0), 1) << "a select drives nothing";
    EXPECT_EQ(postJson("/api/operate?tag=6&value=0", 409)["error"], "tag 6 was selected for another value");
    EXPECT_EQ(board.level(6, 0), 1);

    postJson("/api/select?tag=6&value=1", 200);
    EXPECT_EQ(RawClient(port, kOtherAddress).ask(post("/api/operate?tag=6&value=1", kToken)), 409)
        << "another client cannot operate this one's select";
    postJson("/api/select?tag=6&value=1", 200);
    EXPECT_EQ(postJson("/api/operate?tag=6&value=1", 200)["result"], 0);
    EXPECT_EQ(board.level(6, 0), 0) << "the operate drove the output (inverted on an expander)";
    EXPECT_EQ(postJson("/api/operate?tag=6&value=1", 409)["error"], "tag 6 is not selected: select it first")
        << "one select, one operate";

    postJson("/api/select?tag=6&value=0", 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(postJson("/api/operate?tag=6&value=0", 409)["error"], "the select of tag 6 ran out: select it again");
    EXPECT_EQ(board.level(6, 0), 0);
    postJson("/api/select?tag=6&value=0", 200);
    EXPECT_EQ(postJson("/api/cancel?tag=6", 200)["cancelled"], true);
    EXPECT_EQ(postJson("/api/operate?tag=6&value=0", 409)["error"], "tag 6 is not selected: select it first");

    EXPECT_NE(console->waitForLine({"http", "select tag 6", "value=1 from 127.0.0.1:", "(operate within 1 s)"}), "");
    EXPECT_NE(console->waitForLine({"http", "write tag 6", "value=1 result=0"}), "");
    EXPECT_NE(console->waitForLine({"http", "cancel tag 6", "value=0"}), "");
    EXPECT_NE(
        console->waitForLine({"http", "refused POST /api/operate?tag=6&value=0", "409 the select of tag 6 ran out"}),
        "");
    auto state = nlohmann::json::parse(http->Get("/api/state")->body);
    EXPECT_EQ(state["select_before_operate"], true);
    std::map<std::string, int> actions;
    for (const auto& entry : state["writes"]) actions[entry.value("action", "write")] += 1;
    EXPECT_EQ(actions["operate"], 1);
    EXPECT_EQ(actions["select"], 5);
    EXPECT_EQ(actions["cancel"], 1);
    EXPECT_EQ(actions["refused"], 7);
    EXPECT_EQ(actions["write"], 0);
}

// A request has 5 s in all, however its bytes trickle in: a header line every
// 200 ms does not keep the connection.
TEST_F(PageOnBoard, ARequestThatTricklesInIsCutAtItsDeadline) {
    int port = startConsole({});
    ASSERT_GT(port, 0);
    RawClient slow(port);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    auto began = std::chrono::steady_clock::now();
    bool open = true;
    while (open && std::chrono::steady_clock::now() - began < std::chrono::seconds(15)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        open = slow.send("X-Slow: 1\r\n");
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_FALSE(open) << "still open after 15 s";
    EXPECT_GE(took.count(), 4000) << "cut before its time";
    std::printf("a trickling request was cut after %lld ms\n", static_cast<long long>(took.count()));
}

// A token file that would be refused stops the console before it loads the plug-in.
TEST_F(PageOnBoard, AWeakOrReadableTokenFileIsRefusedBeforeThePluginLoads) {
    const struct {
        std::string content;
        mode_t mode;
        std::string error;
    } cases[] = {
        {"x\n", 0600, "has 1 characters; it needs at least 32"},
        {kToken + "\n", 0644, "has mode 0644: group and others must not be able to read it"},
    };
    for (const auto& c : cases) {
        std::ofstream(tokenFile) << c.content;
        ASSERT_EQ(chmod(tokenFile.c_str(), c.mode), 0);
        ConsoleRun run =
            runConsole(onBoard({"--http", "127.0.0.1:0", "--http-writes", "--token-file", tokenFile, kDemo}));
        EXPECT_EQ(run.status, 1) << c.error;
        EXPECT_TRUE(contains(run.err, c.error)) << run.err;
        EXPECT_TRUE(run.out.empty()) << "nothing was loaded or started: " << run.out.front();
    }
}

}  // namespace
