// What the checks of gpio-abi-check share: the report, the chip under test
// and the control command that drives its lines.
#pragma once

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Counts and prints check results, turns system call outcomes into errno values and runs other
// programs from a list of words. A check wraps its call in result() and hands the value to
// expectErrno, which records it through Report::check; the failure count then decides what
// finish() returns. Control keeps a copy of the chip and puts its number into each command, which
// goes through spawnAndWait, so true means that the command exited with 0.
extern char** environ;

namespace abi {

struct Chip {
    int number;
    unsigned lines;
};

class Report {
public:
    void check(const std::string& what, bool ok, const std::string& detail = "") {
        if (ok) {
            ++passed_;
            std::printf("ok   %s\n", what.c_str());
        } else {
            ++failed_;
            std::printf("FAIL %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
        }
    }
    void skip(const std::string& what, const std::string& why) {
        ++skipped_;
        std::printf("skip %s: %s\n", what.c_str(), why.c_str());
    }
    int finish() const {
        std::printf("%d passed, %d failed", passed_, failed_);
        if (skipped_ > 0) std::printf(", %d skipped", skipped_);
        std::printf("\n");
        // Skipped checks do not count as failures, so a run with 10 passed and 3 skipped still
        // exits with success.
        return failed_ == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    }

private:
    int passed_ = 0;
    int failed_ = 0;
    int skipped_ = 0;
};

inline std::string errName(int err) {
    if (err == 0) return "success";
    // strerrorname_np, a glibc extension, gives the symbol, such as "EBUSY", and null for a number
    // it does not know.
    const char* name = strerrorname_np(err);
    return name != nullptr ? name : std::to_string(err);
}

// Checks that an operation ended with `expected` (0 for success).
inline void expectErrno(Report& report, const std::string& what, int actual, int expected) {
    report.check(what, actual == expected, "expected " + errName(expected) + ", got " + errName(actual));
}

// Must take the call's return value directly, before anything else can change errno. A descriptor
// such as 7 gives 0; -1 gives the errno.
inline int result(int rc) { return rc < 0 ? errno : 0; }

inline std::string devicePath(int number) { return "/dev/gpiochip" + std::to_string(number); }

inline int openChip(int number, int& fd) {
    fd = open(devicePath(number).c_str(), O_RDONLY | O_CLOEXEC);
    return result(fd);
}

// A v1 input handle of one line, closed at once: 0 when the line was free.
inline int tryV1Input(int chipNumber, unsigned offset) {
    int chipFd;
    if (int err = openChip(chipNumber, chipFd); err != 0) return err;
    gpiohandle_request request{};
    request.lines = 1;
    request.lineoffsets[0] = offset;
    request.flags = GPIOHANDLE_REQUEST_INPUT;
    int err = result(ioctl(chipFd, GPIO_GET_LINEHANDLE_IOCTL, &request));
    if (err == 0) close(request.fd);
    close(chipFd);
    return err;
}

inline bool readable(int fd, int timeoutMs) {
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, timeoutMs) == 1 && (wait.revents & POLLIN) != 0;
}

inline uint64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline int waitExit(pid_t pid) {
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped and
    // `status` would still be 0, which reads as a clean exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With `quiet`, what the program prints goes to /dev/null.
inline int spawnAndWait(const std::vector<std::string>& words, bool quiet = false) {
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err != 0 ? -1 : waitExit(pid);
}

// The external control command that drives the chip's lines.
class Control {
public:
    explicit Control(const Chip& chip) : chip_(chip) {
        const char* command = std::getenv("GPIO_ABI_CTL");
        if (command != nullptr && *command != '\0') command_ = command;
    }
    bool available() const { return !command_.empty(); }
    bool set(unsigned line, int level) const {
        return run({"set", std::to_string(chip_.number), std::to_string(line), std::to_string(level)});
    }
    bool pull() const { return run({"pull", std::to_string(chip_.number)}); }
    bool restore() const { return run({"restore", std::to_string(chip_.number)}); }
    // Unregisters the chip; it can then be named only by its label.
    bool remove() const { return run({"remove", std::to_string(chip_.number)}); }
    bool registerAgain(const std::string& label) const { return run({"register", label}, true); }

private:
    bool run(std::vector<std::string> words, bool quiet = false) const {
        words.insert(words.begin(), command_);
        return spawnAndWait(words, quiet) == 0;
    }
    Chip chip_;
    std::string command_;
};

// The v2 line-request checks; `noIrqChip` is a chip without an interrupt, or -1.
void checkLineRequestsV2(Report& report, const Chip& chip, const Control& ctl, int noIrqChip);
// The v1 line-event checks; `noIrqChip` as above.
void checkLineEventsV1(Report& report, const Chip& chip, const Control& ctl, int noIrqChip);
// The line info, v1 and v2, on a chip with an interrupt.
void checkLineInfo(Report& report, const Chip& chip);
// A v2 request whose chip is unregistered under it; the chip is registered
// again afterwards, under whatever number it then gets.
void checkRemovedChip(Report& report, const Chip& chip, const Control& ctl);

}  // namespace abi
