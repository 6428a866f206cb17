/*
 * Runs gpioset as a child process that keeps a line taken until the destructor ends it. The
 * constructor does not wait for the line, so callers poll holding() first.
 */
#include "line_holder.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

LineHolder::LineHolder(const VmChip& chip, unsigned line) : chip_(chip), line_(line) {
    std::vector<std::string> args = {"gpioset", "--mode=signal", "gpiochip" + std::to_string(chip.number()),
                                     std::to_string(line) + "=1"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start gpioset");
}

LineHolder::~LineHolder() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waits for the process to be gone, so its line is free when the destructor returns.
        waitpid(pid_, nullptr, 0);
    }
}

bool LineHolder::holding() const { return chip_.consumer(line_) == "gpioset"; }
