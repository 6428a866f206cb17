#include "Options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "dido_version.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace host {
namespace {

constexpr long kMaxPollMs = 60000;

bool fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

bool parsePollMs(const std::string& text, Options& options) {
    char* end = nullptr;
    errno = 0;
    long ms = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || ms < 1 || ms > kMaxPollMs) return false;
    options.pollPeriod = std::chrono::milliseconds(ms);
    return true;
}

bool parseRunFor(const std::string& text, Options& options) {
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // A day is plenty for a scripted run and keeps the milliseconds in range.
    if (text.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 86400)) return false;
    options.runFor = std::chrono::milliseconds(std::llround(seconds * 1000));
    return true;
}

// "PORT" or "ADDR:PORT"; port 0 takes any free port.
bool parseHttp(const std::string& text, Options& options) {
    std::size_t colon = text.rfind(':');
    std::string address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    // "[::1]:8080": an IPv6 address in brackets, as in a URL.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(port.c_str(), &end, 10);
    if (address.empty() || port.empty() || *end != '\0' || errno == ERANGE || number < 0 || number > 65535)
        return false;
    options.httpAddress = address;
    options.httpPort = static_cast<int>(number);
    return true;
}

// The page binds an address of this machine as written; a name would have to be looked up.
bool isNumericAddress(const std::string& address) {
    unsigned char bytes[sizeof(in6_addr)];
    return address == "localhost" || inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

bool parseOperateSeconds(const std::string& text, Options& options) {
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(seconds >= 1 && seconds <= 300)) return false;
    options.operateWindow = std::chrono::milliseconds(std::llround(seconds * 1000));
    return true;
}

}  // namespace

const char* usageText() {
    return "usage: dido-host [options] CONFIG.xml\n"
           "Loads the DI/DO driver plug-in as the RTU runtime does, starts it with CONFIG.xml,\n"
           "prints every tag change it delivers and takes commands on standard input.\n"
           "\n"
           "  --plugin PATH      the plug-in library (default: libdido_driver.so next to dido-host)\n"
           "  --poll-ms N        drain every tag's changes every N ms (default 20)\n"
           "  --json             one JSON object per line for every event\n"
           "  --run-for SECONDS  end after SECONDS (default: at 'quit' or a signal)\n"
           "  --script FILE      run the commands in FILE first, then read standard input\n"
           "  --check            check CONFIG.xml against the device's GPIO chips without starting\n"
           "                     the driver; exit 0 usable, 1 problems, 2 could not check\n"
           "  --http [ADDR:]PORT serve the live I/O page on ADDR (default 127.0.0.1), PORT 0: any free port\n"
           "  --http-writes      let the page write outputs (each write needs the token)\n"
           "  --token-file FILE  the write token is the first line of FILE (default: a random one, printed)\n"
           "  --http-host NAME   the page also answers to NAME (repeatable; else its address and localhost)\n"
           "  --http-select-before-operate  page writes select an output first, then operate it\n"
           "  --http-operate-seconds N      the time from a select to its operate (default 10)\n"
           "  --help             this text\n"
           "  --version          the version, then exit\n"
           "\n"
           "Type 'help' in the console for its commands.\n";
}

const char* versionText() { return "dido-host " DIDO_VERSION "\n"; }

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--check") {
            options.check = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--plugin") {
            if (!value(options.plugin)) return fail(error, "--plugin needs a path");
        } else if (arg == "--script") {
            if (!value(options.script)) return fail(error, "--script needs a file");
        } else if (arg == "--poll-ms") {
            if (!value(text)) return fail(error, "--poll-ms needs a whole number of milliseconds from 1 to 60000");
            if (!parsePollMs(text, options))
                return fail(error, "--poll-ms '" + text + "': not a whole number of milliseconds from 1 to 60000");
        } else if (arg == "--run-for") {
            if (!value(text)) return fail(error, "--run-for needs a number of seconds from 0 to 86400");
            if (!parseRunFor(text, options))
                return fail(error, "--run-for '" + text + "': not a number of seconds from 0 to 86400");
        } else if (arg == "--http") {
            if (!value(text)) return fail(error, "--http needs [ADDR:]PORT with PORT from 0 to 65535");
            if (!parseHttp(text, options))
                return fail(error, "--http '" + text + "': not [ADDR:]PORT with PORT from 0 to 65535");
            if (!isNumericAddress(options.httpAddress))
                return fail(error, "--http '" + text + "': '" + options.httpAddress +
                                       "' is not an IP address of this machine (e.g. 127.0.0.1, ::1 or 0.0.0.0)");
        } else if (arg == "--http-writes") {
            options.httpWrites = true;
        } else if (arg == "--token-file") {
            if (!value(options.tokenFile)) return fail(error, "--token-file needs a file");
        } else if (arg == "--http-host") {
            if (!value(text) || text.empty()) return fail(error, "--http-host needs a host name");
            options.httpHosts.push_back(text);
        } else if (arg == "--http-select-before-operate") {
            options.selectBeforeOperate = true;
        } else if (arg == "--http-operate-seconds") {
            if (!value(text)) return fail(error, "--http-operate-seconds needs a number of seconds from 1 to 300");
            if (!parseOperateSeconds(text, options))
                return fail(error, "--http-operate-seconds '" + text + "': not a number of seconds from 1 to 300");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return fail(error, "unknown option '" + std::string(arg) + "'");
        } else if (options.config.empty()) {
            options.config = arg;
        } else {
            return fail(error, "only one configuration file, please ('" + std::string(arg) + "' is a second)");
        }
    }
    if (options.config.empty() && !options.help && !options.version) return fail(error, "no configuration file given");
    if (options.httpAddress.empty() && (options.httpWrites || !options.tokenFile.empty()))
        return fail(error, "--http-writes and --token-file go with --http");
    if (options.httpAddress.empty() && !options.httpHosts.empty()) return fail(error, "--http-host goes with --http");
    return true;
}

}  // namespace host
