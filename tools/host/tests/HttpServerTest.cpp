// The console's live page server on the virtual board: its answers, and the
// guards that keep wrong, malformed, oversized or too many clients from the
// driver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>

#include "ConsoleProcess.h"
#include "StandardCards.h"
#include "vboard/test_board.h"

namespace {

const std::string kDemo = EXAMPLES_DIR "/demo.xml";
const std::string kToken = "0123456789abcdef0123456789abcdef";

// The whole number right after `key` in `text`, or `none`.
int numberAfter(const std::string& text, const std::string& key, int none) {
    std::size_t at = text.find(key);
    if (at == std::string::npos) return none;
    char* end = nullptr;
    long number = std::strtol(text.c_str() + at + key.size(), &end, 10);
    return end == text.c_str() + at + key.size() ? none : static_cast<int>(number);
}

// A raw connection, for what a well-behaved client library would never send.
class RawClient {
public:
    explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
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

private:
    int fd_;
    bool connected_ = false;
};

class PageOnBoard : public ::testing::Test {
protected:
    void SetUp() override {
        addStandardCards(board);
        tokenFile = board.dir() + "/token";
        std::ofstream(tokenFile) << kToken << "\n";
        chmod(tokenFile.c_str(), 0600);
    }

    // Starts the console with the page on any free port; returns that port.
    int startConsole(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--poll-ms", "10", "--http", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(kDemo);
        console = std::make_unique<ConsoleProcess>(onBoard(args));
        std::string line = console->waitForLine({"http", "serving http://127.0.0.1:"});
        // The first records show the driver is running and loaded.
        console->waitForLine({"record", "tag 0", "quality=0x00 good"});
        return numberAfter(line, "http://127.0.0.1:", -1);
    }

    std::unique_ptr<httplib::Client> client(int port) {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_read_timeout(10, 0);
        return c;
    }

    vboard::TestBoard board;
    std::string tokenFile;
    std::unique_ptr<ConsoleProcess> console;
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
        EXPECT_EQ(res->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u) << path;
    }
    EXPECT_EQ(http->Get("/nothing-here")->status, 404);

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
    std::string token = serving.substr(serving.find(key) + key.size());
    token = token.substr(0, token.find(')'));
    ASSERT_GE(token.size(), 16u) << serving;
    auto http = client(port);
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
        nlohmann::json last;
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
    EXPECT_EQ(cardWhen(present), present);
    board.pull(5);
    const nlohmann::json removed = {{"state", "removed"}, {"failed_probes", 4}, {"failed_probes_or_more", true}};
    EXPECT_EQ(cardWhen(removed), removed);
    board.putBack(5);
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
    // Slow clients: connected, sending nothing. Each holds one of the 24 places.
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
    uint64_t seq = nlohmann::json::parse(http->Get("/api/state")->body)["seq"];
    console->send("stop");
    console->send("start " EXAMPLES_DIR "/example.xml");
    ASSERT_NE(console->waitForLine({"start", "example.xml ->"}), "");
    std::string stream;
    auto res = http->Get(("/api/events?after=" + std::to_string(seq)).c_str(), [&](const char* data, std::size_t size) {
        stream.append(data, size);
        return stream.find("\"kind\":\"reload\"") == std::string::npos;
    });
    EXPECT_NE(stream.find("\"kind\":\"reload\""), std::string::npos) << stream;
    auto state = nlohmann::json::parse(http->Get("/api/state")->body);
    EXPECT_EQ(state["config"], EXAMPLES_DIR "/example.xml");
    EXPECT_EQ(state["tags"].size(), 4u);
}

}  // namespace
