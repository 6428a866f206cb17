#include "ConsoleProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

extern char** environ;

namespace {

void makePipe(int fds[2]) {
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies made for its
    // standard streams do not carry the flag. If the child inherited in[1], it would hold its own
    // input open and never see the end of it.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ConsoleProcess::ConsoleProcess(const std::vector<std::string>& argv, bool closedInput) {
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closedInput)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends. While out[1] or err[1] is open here,
    // the readers get no end of file and finish would hang in join.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // posix_spawn returns its error number directly. The destructor does not run when a
    // constructor throws, so the remaining ends are closed here.
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    inputFd_ = in[1];
    if (closedInput) {
        close(inputFd_);
        inputFd_ = -1;
    }
    outReader_ = std::thread([this, fd = out[0]] { collect(fd, outPending_, true); });
    errReader_ = std::thread([this, fd = err[0]] { collect(fd, err_, false); });
}

// Reached with a live child when a test leaves early. finish must follow the kill: it reaps the
// child and joins the threads, and destroying a joinable std::thread would end the test program.
ConsoleProcess::~ConsoleProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        finish();
    }
}

void ConsoleProcess::collect(int fd, std::string& into, bool splitLines) {
    char buffer[4096];
    for (;;) {
        // Reads without the lock, so a silent child does not block waitForLine or the getters.
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard<std::mutex> guard(mutex_);
        into.append(buffer, static_cast<std::size_t>(got));
        // Moves complete lines out and keeps the rest for the next read: "ab\ncd" yields the line
        // "ab" and leaves "cd" waiting for its newline.
        for (std::size_t end; splitLines && (end = into.find('\n')) != std::string::npos; into.erase(0, end + 1))
            outLines_.push_back(into.substr(0, end));
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // A last line without its newline still counts.
    if (splitLines && !into.empty()) outLines_.push_back(into);
    changed_.notify_all();
    close(fd);
}

void ConsoleProcess::send(const std::string& line) {
    std::string whole = line + "\n";
    if (inputFd_ < 0 || write(inputFd_, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size()))
        throw std::runtime_error("cannot send '" + line + "' to the console");
}

std::string ConsoleProcess::waitForLine(const std::vector<std::string>& parts, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Each call starts at the first line ever received, so output that came before the call is
    // found, as is a line an earlier call returned. Within one call, a wake-up looks only at lines
    // not yet checked.
    std::size_t checked = 0;
    std::string found;
    changed_.wait_for(lock, deadline, [&] {
        for (; checked < outLines_.size(); ++checked) {
            bool all = true;
            for (const std::string& part : parts) all = all && contains(outLines_[checked], part);
            if (all) {
                found = outLines_[checked];
                return true;
            }
        }
        return false;
    });
    return found;
}

int ConsoleProcess::finish(std::chrono::milliseconds deadline) {
    // End of input can prompt a child that reads commands to finish by itself.
    if (inputFd_ >= 0) {
        close(inputFd_);
        inputFd_ = -1;
    }
    int status = 0;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            // After SIGKILL the blocking waitpid returns soon and leaves no zombie. The -1 keeps
            // this case apart from a real wait status.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    // Joined only after the exit, when the readers can drain what is left in the pipes and reach
    // the end of file.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ConsoleProcess::outputLines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return outLines_;
}

std::string ConsoleProcess::errorText() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return err_;
}

ConsoleRun runConsole(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
    ConsoleProcess process(argv, true);
    ConsoleRun run;
    run.status = process.finish(deadline);
    run.out = process.outputLines();
    run.err = process.errorText();
    // With --json every line the console writes must be one valid JSON object
    // (valid UTF-8 included), whatever the configuration holds.
    if (std::find(argv.begin(), argv.end(), "--json") != argv.end()) {
        for (const std::string& line : run.out)
            if (!nlohmann::json::accept(line)) ADD_FAILURE() << "not a JSON line: " << line;
    }
    return run;
}

std::vector<std::string> onBoard(std::vector<std::string> args) {
    std::vector<std::string> argv;
    // The macro is fixed at build time. When it is empty, the tool's run command wraps the plain
    // console; otherwise the named binary is started by itself.
    if (std::string(HOST_ON_BOARD).empty())
        argv = {VBOARD_TOOL, "run", DIDO_HOST};
    else
        argv = {HOST_ON_BOARD};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
