// The command line of dido-host.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct Options {
    std::string config;
    std::string plugin;  // empty: the library built next to dido-host
    std::chrono::milliseconds pollPeriod{20};
    bool json = false;
    std::optional<std::chrono::milliseconds> runFor;
    std::string script;
    bool help = false;
    bool version = false;
    bool check = false;  // check the configuration against the device, then exit
    // The live I/O page: --http [ADDR:]PORT, --token-file FILE, --http-writes.
    std::string httpAddress;  // empty: no page
    int httpPort = -1;
    std::string tokenFile;
    bool httpWrites = false;
    // --http-host NAME (repeatable): more names the page answers to.
    std::vector<std::string> httpHosts;
    // --http-select-before-operate [--http-operate-seconds N]: page writes go select, then operate.
    bool selectBeforeOperate = false;
    std::chrono::milliseconds operateWindow{10000};
};

// False with `error` set for a command line that cannot be used.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

const char* usageText();
// "dido-host VERSION\n", the first line as the GNU tools have it.
const char* versionText();

}  // namespace host
