// The live page against hostile clients, on loopback: floods without a length,
// with a chunked body, in the request line and in header lines, requests whose
// answers are never read, header lines that trickle in and connections that say nothing. Each kind comes fifty at a
// time from addresses of their own while a good client uses the page; the
// console's memory, the good client's answers and the end of the console are
// measured. The figures are printed; the checks are bounds well above them.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ConsoleProcess.h"
#include "LivePage.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kHostile = 50;
constexpr auto kAttack = 1500ms;                       // how long each kind goes on
constexpr std::size_t kFloodBytesPerClient = 8 << 20;  // what one flooding client sends at most
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in a quarantine of 256 MB: the resident
// size then measures the sanitizer, not the server.
constexpr long kMemoryGrowthKb = -1;
#elif defined(__SANITIZE_THREAD__)
constexpr long kMemoryGrowthKb = 64 * 1024;  // ThreadSanitizer's own bookkeeping grows too
#else
constexpr long kMemoryGrowthKb = 16 * 1024;
#endif

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Kind {
    const char* what;
    std::string opening;  // sent first
    std::string repeat;   // then again and again
    bool slow = false;    // one `repeat` every 200 ms instead of as fast as it goes
    int status = 0;       // the answer it must get if it gets one; 0: none expected
};

std::vector<Kind> kinds() {
    const std::string host = "Host: 127.0.0.1\r\n";
    return {
        {"POST without Content-Length and an endless body",
         "POST /api/write?tag=6&value=1 HTTP/1.1\r\n" + host + "\r\n", std::string(65536, 'a'), false, 411},
        {"an endless chunked body",
         "POST /api/write?tag=6&value=1 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         "10000\r\n" + std::string(65536, 'a') + "\r\n", false, 413},
        {"an endless request line", "GET /", std::string(65536, 'a'), false, 414},
        {"endless header lines", "GET / HTTP/1.1\r\n" + host, "X-Big: " + std::string(65536, 'b') + "\r\n", false, 400},
        {"asks again and again and never reads", "", "GET /api/state HTTP/1.1\r\n" + host + "\r\n", false, 200},
        {"header lines that trickle in", "GET / HTTP/1.1\r\n" + host, "X-Slow: 1\r\n", true, 0},
        {"connections that say nothing", "", "", true, 0},
    };
}

// One hostile connection from its own loopback address.
class Hostile {
public:
    Hostile(int port, int n) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        connected_ = connectToPage(fd_, port, INADDR_LOOPBACK + 1 + static_cast<uint32_t>(n));
        if (connected_) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Hostile() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    // Sends what it can of `bytes` without waiting; false once the server closed.
    bool push(const std::string& bytes) {
        if (bytes.empty() || closed_) return !closed_;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) sent_ += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
        return !closed_;
    }
    std::size_t sent() const { return sent_; }
    // The status of an answer already there; 0 when none.
    int answered() {
        char buffer[512];
        ssize_t n = recv(fd_, buffer, sizeof buffer - 1, 0);
        if (n <= 12) return 0;
        buffer[n] = '\0';
        return std::strncmp(buffer, "HTTP/1.1 ", 9) == 0 ? std::atoi(buffer + 9) : 0;
    }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::size_t sent_ = 0;
};

class PageUnderAttack : public LivePageTest {
protected:
    void SetUp() override {
        LivePageTest::SetUp();
        port = startConsole({"--http-writes", "--token-file", tokenFile});
    }

    // The slowest of the good client's page, state and write, in ms; -1 when one failed.
    long goodClientMs(int writeValue) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        long slowest = 0;
        auto timed = [&](auto request, int expected) {
            auto began = Clock::now();
            auto res = request();
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
            if (!res || res->status != expected) return false;
            slowest = std::max(slowest, ms);
            return true;
        };
        std::string write = "/api/write?tag=6&value=" + std::to_string(writeValue);
        bool ok = timed([&] { return client.Get("/"); }, 200) && timed([&] { return client.Get("/api/state"); }, 200) &&
                  timed(
                      [&] {
                          return client.Post(write.c_str(), {{"X-Dido-Token", kToken}}, "", "text/plain");
                      },
                      200);
        return ok ? slowest : -1;
    }

    // Opens kHostile connections of `kind` and keeps them at it for `length`,
    // calling `meanwhile` between rounds.
    std::vector<std::unique_ptr<Hostile>> attack(const Kind& kind, std::chrono::milliseconds length,
                                                 const std::function<void()>& meanwhile) {
        std::vector<std::unique_ptr<Hostile>> hostile;
        for (int i = 0; i < kHostile; ++i) {
            hostile.push_back(std::make_unique<Hostile>(port, i + 1));
            EXPECT_TRUE(hostile.back()->connected()) << kind.what;
            hostile.back()->push(kind.opening);
        }
        auto end = Clock::now() + length;
        auto nextSlow = Clock::now();
        auto nextCheck = Clock::now();
        while (Clock::now() < end) {
            bool slowTurn = kind.slow && Clock::now() >= nextSlow;
            if (slowTurn) nextSlow += 200ms;
            for (auto& client : hostile)
                if ((!kind.slow || slowTurn) && client->sent() < kFloodBytesPerClient) client->push(kind.repeat);
            if (Clock::now() >= nextCheck) {
                meanwhile();
                nextCheck = Clock::now() + 100ms;
            }
            std::this_thread::sleep_for(1ms);
        }
        return hostile;
    }

    // Ends the console by `quit` or SIGTERM while hostile clients stay; the time it took in ms.
    long endWhileHostileClientsStay(bool bySignal) {
        std::vector<std::unique_ptr<Hostile>> slow = attack(kinds()[5], 300ms, [] {});
        std::vector<std::unique_ptr<Hostile>> silent = attack(kinds()[6], 100ms, [] {});
        auto began = Clock::now();
        if (bySignal)
            kill(console->pid(), SIGTERM);
        else
            console->send("quit");
        EXPECT_EQ(console->finish(10s), 0);
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        std::printf("%s with %d trickling and %d silent clients took %ld ms\n", bySignal ? "SIGTERM" : "quit", kHostile,
                    kHostile, ms);
        return ms;
    }

    int port = -1;
};

TEST_F(PageUnderAttack, EachKindOfHostileClientLeavesMemoryAndTheGoodClientAlone) {
    ASSERT_GT(port, 0);
    long baseline = residentKb(console->pid());
    ASSERT_GT(baseline, 0);
    int writes = 0;
    for (const Kind& kind : kinds()) {
        long peak = baseline, slowest = 0;
        int failures = 0;
        auto hostile = attack(kind, kAttack, [&] {
            long ms = goodClientMs(++writes % 2);
            if (ms < 0) ++failures;
            slowest = std::max(slowest, ms);
            peak = std::max(peak, residentKb(console->pid()));
        });
        std::size_t refusedAsExpected = 0, otherAnswers = 0;
        std::string others;
        for (auto& client : hostile) {
            int status = client->answered();
            if (status == 0) continue;
            (status == kind.status ? refusedAsExpected : otherAnswers) += 1;
            if (status != kind.status) others += " " + std::to_string(status);
        }
        std::printf("%-48s good client's slowest answer %3ld ms (%d failed), memory +%ld KiB, %zu answered %d\n",
                    kind.what, slowest, failures, peak - baseline, refusedAsExpected, kind.status);
        EXPECT_EQ(failures, 0) << kind.what << ": the good client was not served";
        EXPECT_LT(slowest, 1000) << kind.what << ": the good client waited";
        if (kMemoryGrowthKb > 0) {
            EXPECT_LT(peak - baseline, kMemoryGrowthKb) << kind.what;
        }
        EXPECT_EQ(otherAnswers, 0u) << kind.what << ": answered other than " << kind.status << ":" << others;
    }
    EXPECT_NE(console->waitForLine({"http", "write tag 6"}, 5s), "");
}

// `quit` and SIGTERM end the console at once, whatever clients stay connected.
TEST_F(PageUnderAttack, QuitEndsTheConsoleWhileHostileClientsStay) {
    ASSERT_GT(port, 0);
    EXPECT_LT(endWhileHostileClientsStay(false), 2000);
}

TEST_F(PageUnderAttack, SigtermEndsTheConsoleWhileHostileClientsStay) {
    ASSERT_GT(port, 0);
    EXPECT_LT(endWhileHostileClientsStay(true), 2000);
}

}  // namespace
