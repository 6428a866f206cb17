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

namespace vboard::interpose {
namespace {

using StatFn = int (*)(const char*, struct stat*);
using AccessFn = int (*)(const char*, int);
using DirFilter = int (*)(const struct dirent*);
using DirCompare = int (*)(const struct dirent**, const struct dirent**);
using ScandirFn = int (*)(const char*, struct dirent***, DirFilter, DirCompare);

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
thread_local DirFilter t_userFilter = nullptr;

// Hides what /dev really holds of GPIO chips: on the board, its chips are the
// only ones.
int withoutRealChips(const struct dirent* entry) {
    if (parseChipName(entry->d_name)) return 0;
    return t_userFilter == nullptr || t_userFilter(entry) != 0;
}

struct dirent* makeChipEntry(int number) {
    auto* entry = static_cast<struct dirent*>(std::calloc(1, sizeof(struct dirent)));
    if (entry == nullptr) return nullptr;
    entry->d_ino = 1000 + static_cast<ino_t>(number);
    entry->d_reclen = sizeof(struct dirent);
    entry->d_type = DT_CHR;
    std::snprintf(entry->d_name, sizeof entry->d_name, "gpiochip%d", number);
    return entry;
}

void freeEntries(struct dirent** entries, int count) {
    for (int i = 0; i < count; ++i) std::free(entries[i]);
    std::free(entries);
}

// scandir of /dev with the board's registered chips in it, filtered and
// sorted as the caller asks.
int scanDevWithBoard(const std::shared_ptr<Board>& board, const char* dir, struct dirent*** list, DirFilter filter,
                     DirCompare compare, ScandirFn real) {
    t_userFilter = filter;
    struct dirent** found = nullptr;
    int count = real(dir, &found, withoutRealChips, nullptr);
    t_userFilter = nullptr;
    if (count < 0) return count;
    const std::vector<int> chips = registeredChips(*board);
    auto* grown = static_cast<struct dirent**>(
        std::realloc(found, (static_cast<size_t>(count) + chips.size() + 1) * sizeof *found));
    if (grown == nullptr) {
        freeEntries(found, count);
        return fail(ENOMEM);
    }
    found = grown;
    for (int number : chips) {
        struct dirent* entry = makeChipEntry(number);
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
        std::sort(found, found + count,
                  [compare](const struct dirent* a, const struct dirent* b) { return compare(&a, &b) < 0; });
    }
    *list = found;
    return count;
}

int scandirWith(const char* dir, struct dirent*** list, DirFilter filter, DirCompare compare, ScandirFn real) {
    if (isDevDirectory(dir)) {
        if (auto board = Board::fromEnvironment()) return scanDevWithBoard(board, dir, list, filter, compare, real);
    }
    return real(dir, list, filter, compare);
}

int statWith(const char* path, struct stat* st, StatFn real) {
    int result;
    if (statBoardPath(path, st, result)) return result;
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

// On this ABI the 64-bit variants take the same structures.
static_assert(sizeof(struct stat) == sizeof(struct stat64));
static_assert(sizeof(struct dirent) == sizeof(struct dirent64));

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
    static const auto real = next<StatFn>("stat64");
    return statWith(path, reinterpret_cast<struct stat*>(st), real);
}

int lstat64(const char* path, struct stat64* st) noexcept {
    static const auto real = next<StatFn>("lstat64");
    return statWith(path, reinterpret_cast<struct stat*>(st), real);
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
    static const auto real = next<ScandirFn>("scandir64");
    return scandirWith(dir, reinterpret_cast<struct dirent***>(list), reinterpret_cast<DirFilter>(filter),
                       reinterpret_cast<DirCompare>(compare), real);
}

}  // extern "C"
