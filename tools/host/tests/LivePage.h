// What the live page's tests on the board share: the console started with the
// page on a free loopback port, its token file, and a raw connection from a
// loopback address of one's choice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "StandardCards.h"
#include "vboard/test_board.h"

inline const std::string kDemo = EXAMPLES_DIR "/demo.xml";
inline const std::string kToken = "0123456789abcdef0123456789abcdef";

// The whole number right after `key` in `text`, or `none`.
inline int numberAfter(const std::string& text, const std::string& key, int none) {
    std::size_t at = text.find(key);
    if (at == std::string::npos) return none;
    char* end = nullptr;
    long number = std::strtol(text.c_str() + at + key.size(), &end, 10);
    return end == text.c_str() + at + key.size() ? none : static_cast<int>(number);
}

// Connects `fd` to 127.0.0.1:`port`, from the loopback address `from` (host
// order) unless it is 0.
inline bool connectToPage(int fd, int port, uint32_t from) {
    if (fd < 0) return false;
    if (from != 0) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from);
        if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class LivePageTest : public ::testing::Test {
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

    vboard::TestBoard board;
    std::string tokenFile;
    std::unique_ptr<ConsoleProcess> console;
};
