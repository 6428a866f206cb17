// dido-host as a child process: commands go to its standard input, its lines
// are collected as they come, so a test can wait for one, act, and go on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ConsoleProcess {
public:
    // Starts argv[0] (a path) with `argv`; standard input is a pipe unless
    // `closedInput`, then it reads from /dev/null.
    ConsoleProcess(const std::vector<std::string>& argv, bool closedInput = false);
    ~ConsoleProcess();
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    void send(const std::string& line);
    // Waits until an output line contains every one of `parts`; returns it, or
    // an empty string at the deadline.
    std::string waitForLine(const std::vector<std::string>& parts,
                            std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Waits for the exit: its status, or -1 when killed at the deadline or by a signal.
    int finish(std::chrono::milliseconds deadline = std::chrono::seconds(30));

    std::vector<std::string> outputLines() const;
    pid_t pid() const { return pid_; }
    std::string errorText() const;

private:
    void collect(int fd, std::string& into, bool splitLines);

    pid_t pid_ = -1;
    int inputFd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string outPending_;
    std::vector<std::string> outLines_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
};

// Every field of a one-shot run.
struct ConsoleRun {
    int status = -1;
    std::vector<std::string> out;
    std::string err;
};
ConsoleRun runConsole(const std::vector<std::string>& argv,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30));

bool contains(const std::string& text, const std::string& part);

// The console as an integrator runs it, with these arguments: on the board
// through its preload library, or, under a sanitizer, the build that has the
// board linked in.
std::vector<std::string> onBoard(std::vector<std::string> args);
