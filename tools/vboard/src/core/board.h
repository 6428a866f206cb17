// One mapped board state file, shared by every process that uses the board.
#pragma once

#include "board_file.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vboard {

// Misuse of the board's control operations (unknown chip, bad level, ...).
class BoardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Board {
public:
    // The board in `dir`, mapped once per process and shared; nullptr when
    // the directory holds no board. Never throws.
    static std::shared_ptr<Board> attach(const std::string& dir) noexcept;
    // The board named by VBOARD_DIR, or nullptr.
    static std::shared_ptr<Board> fromEnvironment() noexcept;
    // A new empty board in `dir` (created if missing), replacing any board
    // there. Processes that still map the old one keep it; new ones see this.
    static std::shared_ptr<Board> create(const std::string& dir);
    // Removes the board's state file from `dir`, and `dir` itself if empty.
    static void destroy(const std::string& dir);
    static std::string statePath(const std::string& dir);

    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board();

    BoardFile& file() noexcept { return *file_; }
    const BoardFile& file() const noexcept { return *file_; }
    const std::string& dir() const noexcept { return dir_; }

    // Serialises structural changes between the threads of this process (the
    // mutex) and between processes (flock on a descriptor of our own, so that a
    // forked child never shares the lock with its parent). Once the board has
    // been destroyed or replaced, only the threads are serialised.
    class Lock {
    public:
        explicit Lock(Board& board);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::unique_lock<std::mutex> threads_;
        int fd_ = -1;
    };

private:
    Board(std::string dir, dev_t dev, ino_t ino, BoardFile* file);
    static std::shared_ptr<Board> map(const std::string& dir, int fd) noexcept;

    std::string dir_;
    std::string statePath_;  // absolute, so that a chdir does not lose it
    // The state file is found again by name and identity: a descriptor kept
    // open all along could be closed or replaced by the program we serve.
    dev_t dev_;
    ino_t ino_;
    BoardFile* file_;
    std::mutex mutex_;
};

}  // namespace vboard
