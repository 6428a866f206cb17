// gpioset: drives lines of a board chip as the libgpiod 1.6 tool does. The
// default mode sets the values and exits; the chip's latch keeps them.
#include "tool_common.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace vboard::tools;

namespace {

constexpr const char* kFailure = "error setting the GPIO line values";

enum class Mode { Exit, Wait, Time, Signal };

// What the command line asked for. A zero wait counts as not given, so "-s 0" is accepted in any
// mode.
struct Options {
    Mode mode = Mode::Exit;
    uint32_t flags = 0;
    timeval wait{};
    bool background = false;
};

void printHelp() {
    printHelpHead(" <chip name/number> <offset1>=<value1> <offset2>=<value2> ...",
                  "Set GPIO line values of a GPIO chip and maintain the state until the process exits");
    std::printf("  -l, --active-low:\tset the line active state to low\n");
    printBiasHelp();
    std::printf("  -D, --drive=[push-pull|open-drain|open-source] (defaults to 'push-pull'):\n");
    std::printf("\t\tset the line drive mode\n");
    std::printf("  -m, --mode=[exit|wait|time|signal] (defaults to 'exit'):\n");
    std::printf("\t\ttell the program what to do after setting values\n");
    std::printf("  -s, --sec=SEC:\tspecify the number of seconds to wait (only valid for --mode=time)\n");
    std::printf("  -u, --usec=USEC:\tspecify the number of microseconds to wait (only valid for --mode=time)\n");
    std::printf("  -b, --background:\tafter setting values: detach from the controlling terminal\n");
}

Mode parseMode(const char* mode) {
    return byName<Mode>("mode", mode,
                        {{"exit", Mode::Exit}, {"wait", Mode::Wait}, {"time", Mode::Time}, {"signal", Mode::Signal}});
}

long parseTime(const char* arg, const char* unit) {
    char* end = nullptr;
    unsigned long value = std::strtoul(arg, &end, 10);
    // "5s" leaves end at the s and is refused; the unit serves only the message.
    if (*end != '\0') die(std::string("invalid time value in ") + unit + ": " + arg);
    return static_cast<long>(value);
}

// Fills options and returns the index of the first argument that is not an option, which main
// takes as the chip. Help and version exit from inside, so a return means the tool goes on to set
// lines.
int parseOptions(int argc, char** argv, Options& options) {
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, 'v'},
        {"active-low", no_argument, nullptr, 'l'},  {"bias", required_argument, nullptr, 'B'},
        {"drive", required_argument, nullptr, 'D'}, {"mode", required_argument, nullptr, 'm'},
        {"sec", required_argument, nullptr, 's'},   {"usec", required_argument, nullptr, 'u'},
        {"background", no_argument, nullptr, 'b'},  {nullptr, 0, nullptr, 0},
    };
    for (int opt; (opt = getopt_long(argc, argv, "+hvlB:D:m:s:u:b", longOptions, nullptr)) >= 0;) {
        switch (opt) {
            case 'h': printHelp(); std::exit(EXIT_SUCCESS);
            case 'v': printVersion(); std::exit(EXIT_SUCCESS);
            case 'l': options.flags |= GPIOHANDLE_REQUEST_ACTIVE_LOW; break;
            case 'B': options.flags |= parseBias(optarg); break;
            case 'D':
                // push-pull adds no bit, as it is what a request without either drive flag means.
                options.flags |= byName<uint32_t>("drive", optarg,
                                                  {{"push-pull", 0},
                                                   {"open-drain", GPIOHANDLE_REQUEST_OPEN_DRAIN},
                                                   {"open-source", GPIOHANDLE_REQUEST_OPEN_SOURCE}});
                break;
            case 'm': options.mode = parseMode(optarg); break;
            // Seconds and microseconds add up: "-s 1 -u 500000" waits one and a half seconds.
            case 's': options.wait.tv_sec = parseTime(optarg, "seconds"); break;
            case 'u': options.wait.tv_usec = parseTime(optarg, "microseconds"); break;
            case 'b': options.background = true; break;
            default: dieTryHelp();
        }
    }
    // Checked after the loop because the options may come in any order: "-s 2 -m time" is as good
    // as "-m time -s 2".
    if (options.mode != Mode::Time && (options.wait.tv_sec != 0 || options.wait.tv_usec != 0)) {
        die("can't specify wait time in this mode");
    }
    // The other two modes make no sense in the background: exit ends at once, and wait reads
    // standard input, which daemonizing points at /dev/null, so it would see the end of input
    // immediately.
    if (options.background && options.mode != Mode::Signal && options.mode != Mode::Time) {
        die("can't daemonize in this mode");
    }
    return optind;
}

// "OFFSET=VALUE" as sscanf("%u=%d") reads it: text after the value is ignored.
void parseMapping(const char* arg, uint32_t& offset, uint8_t& value) {
    unsigned int parsedOffset = 0;
    int parsedValue = 0;
    // Both numbers must be converted: "3" yields one and "=1" none, so either ends the tool here.
    if (std::sscanf(arg, "%u=%d", &parsedOffset, &parsedValue) != 2) {
        die(std::string("invalid offset<->value mapping: ") + arg);
    }
    if (parsedValue != 0 && parsedValue != 1) die(std::string("value must be 0 or 1: ") + arg);
    // %u takes values up to 4294967295, so the upper half of that range is refused here. "3=1"
    // passes and gives offset 3 and value 1.
    if (parsedOffset > INT_MAX) die(std::string("invalid offset: ") + arg);
    offset = parsedOffset;
    value = static_cast<uint8_t>(parsedValue);
}

void waitForSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // sigwait needs the signals blocked. Unblocked, their default action would kill the process
    // before the lines are released; blocked, one that arrives before sigwait stays pending and is
    // picked up there.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
}

// daemon(0, 0), except that the parent exits only once the child has taken
// the lines over: in between, the board would see their holder gone and free
// them, where the kernel keeps them for the descriptor the child inherited.
void daemonizeKeepingLines(vboard::LineHandle& handle) {
    // The pipe carries no data. Its closing tells the parent that the child is done, or has died.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) < 0) die(std::string("unable to daemonize: ") + std::strerror(errno));
    pid_t child = ::fork();
    if (child < 0) die(std::string("unable to daemonize: ") + std::strerror(errno));
    if (child > 0) {
        ::close(ready[1]);
        char byte = 0;
        // The read returns 0 once no write end is left open, which is why the parent closes its
        // own first; otherwise it would wait forever. An interrupted read is repeated so that a
        // signal does not let the parent exit early.
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {}
        ::_exit(EXIT_SUCCESS);
    }
    ::close(ready[0]);
    ::setsid();
    // Must come before the child closes its write end at the bottom, since that close lets the
    // parent exit.
    vboard::adoptLines(handle);
    if (::chdir("/") < 0) {
        // Staying in the old directory is harmless for a tool that opens nothing more.
    }
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        // Replaces all three standard streams, so later input or output no longer touches the
        // terminal. dup2 clears close-on-exec on the copies, unlike on the descriptor they come
        // from.
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::dup2(null, fd);
        ::close(null);
    }
    ::close(ready[1]);
}

// What the tool does while it holds the lines, after they were set.
void hold(Options& options, vboard::LineHandle& handle) {
    // Done before the wait, so that the child does the waiting. The parent does not return from
    // this call, and only the child goes on to the end of withLines.
    if (options.background) daemonizeKeepingLines(handle);
    switch (options.mode) {
        case Mode::Exit: break;
        // Returns on a line of input or at its end; a terminal normally hands over input when
        // Enter is pressed.
        case Mode::Wait: std::getchar(); break;
        // Without descriptors select is a plain sleep. A zero wait, as with "-m time" alone,
        // returns at once.
        case Mode::Time: ::select(0, nullptr, nullptr, nullptr, &options.wait); break;
        case Mode::Signal: waitForSignal(); break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int first = parseOptions(argc, argv, options);
    argc -= first;
    argv += first;
    if (argc < 1) die("gpiochip must be specified");
    if (argc < 2) die("at least one GPIO line offset to value mapping must be specified");

    // The checks above leave argc at 2 or more, so the subtraction cannot go below 1. The two
    // vectors run in parallel: "3=1 5=0" gives offsets 3 and 5 with values 1 and 0.
    std::vector<uint32_t> offsets(static_cast<size_t>(argc - 1));
    std::vector<uint8_t> values(offsets.size());
    // A bad mapping ends the tool here, before any line is requested, so a call does not set the
    // first lines and then fail on a later argument.
    for (size_t i = 0; i < offsets.size(); ++i) parseMapping(argv[i + 1], offsets[i], values[i]);

    failIfToolFaulted("gpioset", kFailure);
    // The values go in with the output request itself, so the callback has nothing to set and
    // merely keeps the lines held until the mode is satisfied. It returns 0 because the wait
    // reports no error.
    int err = withLines(argv[0], offsets, GPIOHANDLE_REQUEST_OUTPUT | options.flags, values, "gpioset",
                        [&](vboard::LineHandle& handle) {
                            hold(options, handle);
                            return 0;
                        });
    if (err != 0) dieWithErrno(kFailure, err);
    return EXIT_SUCCESS;
}
