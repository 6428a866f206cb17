// Starting the GPIO command-line tools without a shell: every command of the
// GPIO subsystem goes through here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace gpio_tool {

// Where a tool's output goes.
enum class Output {
    Inherited,  // the driver's own standard output and error
    Read,       // a pipe the caller reads; a command that merges standard error sends it there too
};

// One tool command: the program, looked up on PATH, then its arguments, each
// handed to the tool as it is. No shell ever sees them.
struct ToolCommand {
    std::vector<std::string> words;  // the program first
    bool mergeStderr = false;        // with Output::Read, the tool's standard error joins the output read

    // The command as a shell would be given it, for messages: the words joined
    // by blanks, with " 2>&1" when standard error is merged.
    std::string text() const;
};

// A tool that neither exits nor writes for this long is killed and counts as failed.
inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// One tool run, owned by the thread that starts it: an object is never shared
// between threads, and runs on different threads share nothing.
class ToolProcess {
public:
    explicit ToolProcess(std::chrono::milliseconds timeout = kDefaultTimeout);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Starts the command. False, with errno set, when the tool cannot be started.
    bool start(const ToolCommand& command, Output output);

    // Reads like fgets: at most size - 1 characters, up to and including the
    // first newline, NUL-terminated. False when nothing more is to be read: end
    // of input, or the tool has exited and nothing is pending (a process it left
    // behind may still hold the pipe open), or the deadline has passed.
    bool readLine(char* line, std::size_t size);

    // Stops reading, waits for the tool (killing it at the deadline) and returns
    // its exit status; -1 when it was never started, was killed or died of a signal.
    int finish();

private:
    bool fillBuffer();
    bool reapIfExited();
    void waitForExit();
    int remainingMs() const;
    void closePipe();

    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point deadline_{};
    pid_t pid_ = -1;
    UniqueFd pidFd_;  // empty where the kernel has no pidfd: we then poll on a short tick
    UniqueFd pipeFd_;
    bool exited_ = false;
    bool noExitStatus_ = false;  // killed, or reaped by someone else
    int waitStatus_ = 0;
    bool finished_ = false;
    int result_ = -1;

    // Bytes read from the pipe and not yet handed out.
    char buffer_[1024];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Runs a command whose output is not read and waits for it. Its exit status, or
// -1 as finish() says (also when it cannot be started).
int runTool(const ToolCommand& command);

}  // namespace gpio_tool
