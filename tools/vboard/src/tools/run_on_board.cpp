/*
 * Turns the current process into the given command. It locates the preload library relative to the
 * running executable, puts the board directory, PATH and LD_PRELOAD into its own environment, and
 * then execs, so the command inherits all three.
 */
#include "run_on_board.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifndef VBOARD_PRELOAD_FROM_BIN
#error "VBOARD_PRELOAD_FROM_BIN must give the preload library's path relative to the tools"
#endif

namespace vboard::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kCannotRun = 127;

std::string prepended(const std::string& first, const char* variable, char separator) {
    const char* rest = std::getenv(variable);
    // An empty variable counts as unset: a trailing separator would add an empty entry, which in
    // PATH means the current directory.
    if (rest == nullptr || *rest == '\0') return first;
    return first + separator + rest;
}

}  // namespace

int runOnBoard(const std::string& dir, const std::vector<std::string>& command) {
    std::error_code err;
    const fs::path binDir = fs::read_symlink("/proc/self/exe", err).parent_path();
    const fs::path preload = (binDir / VBOARD_PRELOAD_FROM_BIN).lexically_normal();
    if (!fs::exists(preload, err)) {
        std::fprintf(stderr, "vboard: the preload library is missing: %s\n", preload.c_str());
        return EXIT_FAILURE;
    }
    ::setenv("VBOARD_DIR", fs::absolute(dir, err).c_str(), 1);
    ::setenv("PATH", prepended(binDir.string(), "PATH", ':').c_str(), 1);
    // The dynamic loader takes blanks and colons as separators alike.
    ::setenv("LD_PRELOAD", prepended(preload.string(), "LD_PRELOAD", ':').c_str(), 1);

    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    // execvp finds the end of the arguments by this null; the pointers before it borrow from
    // `command`, which outlives the call.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails, since on success it does not return.
    std::fprintf(stderr, "vboard: cannot run %s: %s\n", argv[0], std::strerror(errno));
    return kCannotRun;
}

}  // namespace vboard::cli
