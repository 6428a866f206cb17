/*
 * Keeps a board's state in one file that processes map as shared memory, and lets them take turns
 * at changing it. A board is built under a temporary name and renamed into place, then attached
 * like an existing one: the file is opened, looked up by device and inode among the boards this
 * process has mapped, and mapped and checked only if it is not there. Code that touches the state
 * holds a Lock, which excludes this process's other threads by a mutex and other processes by a
 * file lock.
 */
#include "board.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <system_error>
#include <utility>

namespace vboard {
namespace {

constexpr const char* kStateFile = "vboard.state";

// Identifies the file rather than its path: two spellings of a directory share one mapping, while
// a new file at the old path counts as another board.
struct FileKey {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileKey&) const = default;
};

// Boards mapped by this process, so that the interposer, the fixture and the
// tools of one process share one mapping and one mutex per board.
struct Registry {
    std::mutex mutex;
    // Weak, so the registry keeps no board alive; the last outside owner unmaps it.
    std::map<FileKey, std::weak_ptr<Board>> boards;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

bool isBoardFile(const BoardFile& file) {
    return file.magic == kBoardMagic && file.version == kBoardVersion && file.size == sizeof(BoardFile);
}

void closeQuietly(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

// Takes over the mapping. The path is made absolute so that Lock still finds the file after the
// process changes its working directory.
Board::Board(std::string dir, dev_t dev, ino_t ino, BoardFile* file)
    : dir_(std::move(dir)),
      statePath_(std::filesystem::absolute(statePath(dir_)).string()),
      dev_(dev),
      ino_(ino),
      file_(file) {}

Board::~Board() { ::munmap(file_, sizeof(BoardFile)); }

std::string Board::statePath(const std::string& dir) { return dir + "/" + kStateFile; }

std::shared_ptr<Board> Board::map(const std::string& dir, int fd) noexcept {
    struct stat st {};
    // The size is checked before mapping, as touching pages beyond the end of a shorter file
    // raises SIGBUS.
    if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(BoardFile))) return nullptr;
    void* addr = ::mmap(nullptr, sizeof(BoardFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return nullptr;
    auto* file = static_cast<BoardFile*>(addr);
    if (!isBoardFile(*file)) {
        ::munmap(addr, sizeof(BoardFile));
        return nullptr;
    }
    try {
        return std::shared_ptr<Board>(new Board(dir, st.st_dev, st.st_ino, file));
    } catch (...) {
        ::munmap(addr, sizeof(BoardFile));
        return nullptr;
    }
}

// Gives null on failure instead of throwing, and leaves errno as the caller had it.
std::shared_ptr<Board> Board::attach(const std::string& dir) noexcept {
    int saved = errno;
    std::shared_ptr<Board> board;
    try {
        int fd = ::open(statePath(dir).c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            ::fstat(fd, &st);
            FileKey key{st.st_dev, st.st_ino};
            Registry& reg = registry();
            // Held over both lookup and mapping, or two threads could map the same file twice,
            // each with its own mutex.
            std::lock_guard guard(reg.mutex);
            board = reg.boards[key].lock();
            if (!board && (board = map(dir, fd))) {
                // This also drops the empty entry that the lookup has just inserted for key, so
                // the next line adds it anew.
                std::erase_if(reg.boards, [](const auto& entry) { return entry.second.expired(); });
                reg.boards[key] = board;
            } else if (!board) {
                reg.boards.erase(key);
            }
            ::close(fd);
        }
    } catch (...) {
        board.reset();
    }
    errno = saved;
    return board;
}

std::shared_ptr<Board> Board::fromEnvironment() noexcept {
    const char* dir = std::getenv("VBOARD_DIR");
    if (dir == nullptr || *dir == '\0') return nullptr;
    return attach(dir);
}

std::shared_ptr<Board> Board::create(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::string temp = statePath(dir) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temp);
    auto fail = [&](const char* what) {
        // Saved first, since close and unlink may overwrite the error to be reported.
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), what);
    };
    if (::ftruncate(fd, sizeof(BoardFile)) != 0) fail("cannot size the board file");
    void* addr = ::mmap(nullptr, sizeof(BoardFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) fail("cannot map the board file");
    auto* file = new (addr) BoardFile();
    file->version = kBoardVersion;
    file->size = sizeof(BoardFile);
    file->nonce = std::random_device{}();
    file->nextHandleId = 1;
    file->magic = kBoardMagic;
    ::munmap(addr, sizeof(BoardFile));
    // Nobody opens the file before it has its name, so nobody sees it half made.
    if (::rename(temp.c_str(), statePath(dir).c_str()) != 0) fail("cannot install the board file");
    ::close(fd);
    auto board = attach(dir);
    if (!board) throw BoardError("the new board in " + dir + " cannot be mapped");
    return board;
}

void Board::destroy(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove(statePath(dir), ignored);
    std::filesystem::remove(dir, ignored);  // only succeeds when empty
}

// The mutex comes first, then the file lock on a descriptor opened for this Lock alone. If the
// board's file is gone or replaced, only the mutex is held.
Board::Lock::Lock(Board& board) : threads_(board.mutex_) {
    int saved = errno;
    fd_ = ::open(board.statePath_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || st.st_dev != board.dev_ || st.st_ino != board.ino_)) {
        closeQuietly(fd_);  // another board took its place
        fd_ = -1;
    }
    if (fd_ >= 0) {
        // A signal can interrupt the wait, so it is resumed.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    errno = saved;
}

Board::Lock::~Lock() {
    // Closing the descriptor gives up the file lock, before the members, and with them the mutex,
    // are released.
    if (fd_ >= 0) closeQuietly(fd_);
}

}  // namespace vboard
