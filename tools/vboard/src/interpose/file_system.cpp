#include "file_system.h"

#include "discovery.h"
#include "names.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace vboard::interpose {
namespace {

// The plain and the 64-bit calls alike: on a 64-bit ABI their structures are
// the same, on a 32-bit one (armhf) the 64-bit ones are larger.
template <typename Stat>
using StatFnOf = int (*)(const char*, Stat*);
using StatFn = StatFnOf<struct stat>;
using AccessFn = int (*)(const char*, int);
template <typename Dirent>
using DirFilterOf = int (*)(const Dirent*);
template <typename Dirent>
using DirCompareOf = int (*)(const Dirent**, const Dirent**);
template <typename Dirent>
using ScandirFnOf = int (*)(const char*, Dirent***, DirFilterOf<Dirent>, DirCompareOf<Dirent>);
using DirFilter = DirFilterOf<struct dirent>;
using DirCompare = DirCompareOf<struct dirent>;
using ScandirFn = ScandirFnOf<struct dirent>;

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

int fail(int err) {
    errno = err;
    return -1;
}

// What a path names on the board, if anything.
struct BoardPath {
    enum class Kind { Device, SysfsDev } kind;
    int number;
};

std::optional<BoardPath> boardPath(const char* path) {
    if (path == nullptr) return std::nullopt;
    if (auto number = parseChipPath(path)) return BoardPath{BoardPath::Kind::Device, *number};
    if (auto number = parseSysfsDevPath(path)) return BoardPath{BoardPath::Kind::SysfsDev, *number};
    return std::nullopt;
}

// Serves stat and lstat of a board path; false lets the call go on.
bool statBoardPath(const char* path, struct stat* st, int& result) {
    auto named = boardPath(path);
    if (!named) return false;
    auto board = Board::fromEnvironment();
    if (!board) return false;
    if (!chipRegistered(*board, named->number)) {
        result = fail(ENOENT);
        return true;
    }
    describeChipDevice(named->number, *st);
    if (named->kind == BoardPath::Kind::SysfsDev) {
        // A sysfs attribute: a read-only regular file of one page.
        st->st_mode = S_IFREG | 0444;
        st->st_rdev = 0;
        st->st_size = 4096;
        st->st_dev = 0x16;
    }
    result = 0;
    return true;
}

bool isDevDirectory(const char* dir) {
    return dir != nullptr && (std::string_view(dir) == "/dev" || std::string_view(dir) == "/dev/");
}

// The user's filter of the scandir in progress on this thread.
template <typename Dirent>
thread_local DirFilterOf<Dirent> t_userFilter = nullptr;

// Hides what /dev really holds of GPIO chips: on the board, its chips are the
// only ones.
template <typename Dirent>
int withoutRealChips(const Dirent* entry) {
    if (parseChipName(entry->d_name)) return 0;
    return t_userFilter<Dirent> == nullptr || t_userFilter<Dirent>(entry) != 0;
}

template <typename Dirent>
Dirent* makeChipEntry(int number) {
    auto* entry = static_cast<Dirent*>(std::calloc(1, sizeof(Dirent)));
    if (entry == nullptr) return nullptr;
    entry->d_ino = 1000 + static_cast<ino_t>(number);
    entry->d_reclen = sizeof(Dirent);
    entry->d_type = DT_CHR;
    std::snprintf(entry->d_name, sizeof entry->d_name, "gpiochip%d", number);
    return entry;
}

template <typename Dirent>
void freeEntries(Dirent** entries, int count) {
    for (int i = 0; i < count; ++i) std::free(entries[i]);
    std::free(entries);
}

// scandir of /dev with the board's registered chips in it, filtered and
// sorted as the caller asks.
template <typename Dirent>
int scanDevWithBoard(const std::shared_ptr<Board>& board, const char* dir, Dirent*** list, DirFilterOf<Dirent> filter,
                     DirCompareOf<Dirent> compare, ScandirFnOf<Dirent> real) {
    t_userFilter<Dirent> = filter;
    Dirent** found = nullptr;
    int count = real(dir, &found, withoutRealChips<Dirent>, nullptr);
    t_userFilter<Dirent> = nullptr;
    if (count < 0) return count;
    const std::vector<int> chips = registeredChips(*board);
    auto* grown =
        static_cast<Dirent**>(std::realloc(found, (static_cast<size_t>(count) + chips.size() + 1) * sizeof *found));
    if (grown == nullptr) {
        freeEntries(found, count);
        return fail(ENOMEM);
    }
    found = grown;
    for (int number : chips) {
        Dirent* entry = makeChipEntry<Dirent>(number);
        if (entry == nullptr) {
            freeEntries(found, count);
            return fail(ENOMEM);
        }
        if (filter != nullptr && filter(entry) == 0) {
            std::free(entry);
            continue;
        }
        found[count++] = entry;
    }
    if (compare != nullptr) {
        std::sort(found, found + count, [compare](const Dirent* a, const Dirent* b) { return compare(&a, &b) < 0; });
    }
    *list = found;
    return count;
}

template <typename Dirent>
int scandirWith(const char* dir, Dirent*** list, DirFilterOf<Dirent> filter, DirCompareOf<Dirent> compare,
                ScandirFnOf<Dirent> real) {
    if (isDevDirectory(dir)) {
        if (auto board = Board::fromEnvironment()) return scanDevWithBoard(board, dir, list, filter, compare, real);
    }
    return real(dir, list, filter, compare);
}

template <typename Stat>
int statWith(const char* path, Stat* st, StatFnOf<Stat> real) {
    int result;
    if constexpr (std::is_same_v<Stat, struct stat>) {
        if (statBoardPath(path, st, result)) return result;
    } else {
        struct stat board {};
        if (statBoardPath(path, &board, result)) {
            if (result == 0) {
                *st = Stat{};
                st->st_dev = board.st_dev;
                st->st_ino = board.st_ino;
                st->st_mode = board.st_mode;
                st->st_nlink = board.st_nlink;
                st->st_uid = board.st_uid;
                st->st_gid = board.st_gid;
                st->st_rdev = board.st_rdev;
                st->st_size = board.st_size;
                st->st_blksize = board.st_blksize;
                st->st_blocks = board.st_blocks;
                st->st_atim = board.st_atim;
                st->st_mtim = board.st_mtim;
                st->st_ctim = board.st_ctim;
            }
            return result;
        }
    }
    return real(path, st);
}

}  // namespace

bool openBoardSysfs(const char* path, int flags, int& result) {
    auto number = parseSysfsDevPath(path != nullptr ? path : "");
    if (!number) return false;
    auto board = Board::fromEnvironment();
    if (!board) return false;
    if (!chipRegistered(*board, *number)) {
        result = fail(ENOENT);
        return true;
    }
    if ((flags & O_ACCMODE) != O_RDONLY) {
        result = fail(EACCES);  // the attribute cannot be written
        return true;
    }
    const int fd = ::memfd_create("vboard-sysfs-dev", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0) {
        result = -1;
        return true;
    }
    const std::string contents = sysfsDevContents(*number);
    if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        const int err = errno;
        ::close(fd);
        result = fail(err);
        return true;
    }
    result = fd;
    return true;
}

}  // namespace vboard::interpose

using namespace vboard::interpose;

extern "C" {

int stat(const char* path, struct stat* st) noexcept {
    static const auto real = next<StatFn>("stat");
    return statWith(path, st, real);
}

int lstat(const char* path, struct stat* st) noexcept {
    static const auto real = next<StatFn>("lstat");
    return statWith(path, st, real);
}

int stat64(const char* path, struct stat64* st) noexcept {
    static const auto real = next<StatFnOf<struct stat64>>("stat64");
    return statWith(path, st, real);
}

int lstat64(const char* path, struct stat64* st) noexcept {
    static const auto real = next<StatFnOf<struct stat64>>("lstat64");
    return statWith(path, st, real);
}

int access(const char* path, int mode) noexcept {
    static const auto real = next<AccessFn>("access");
    struct stat st {};
    int result;
    if (!statBoardPath(path, &st, result)) return real(path, mode);
    if (result != 0) return result;
    if ((mode & X_OK) != 0 || ((mode & W_OK) != 0 && S_ISREG(st.st_mode))) return fail(EACCES);
    return 0;
}

int scandir(const char* dir, struct dirent*** list, DirFilter filter, DirCompare compare) {
    static const auto real = next<ScandirFn>("scandir");
    return scandirWith(dir, list, filter, compare, real);
}

int scandir64(const char* dir, struct dirent64*** list, int (*filter)(const struct dirent64*),
              int (*compare)(const struct dirent64**, const struct dirent64**)) {
    static const auto real = next<ScandirFnOf<struct dirent64>>("scandir64");
    return scandirWith(dir, list, filter, compare, real);
}

}  // extern "C"
