#include "RetainedCounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "../gpio/UniqueFd.h"

namespace {

constexpr char kHeader[] = "dido-count 1 ";
constexpr std::size_t kMaxFileBytes = 128;

// FNV-1a over the count's text: a torn or hand-edited file fails it.
uint64_t checkOf(std::string_view text) {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

std::string fileText(uint64_t count) {
    const std::string number = std::to_string(count);
    char check[17];
    std::snprintf(check, sizeof check, "%016llx", static_cast<unsigned long long>(checkOf(number)));
    return kHeader + number + " " + check + "\n";
}

bool safeNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string errnoText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

std::string retainedCountFileName(const char* tagName) {
    std::string name = "count-";
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(tagName); *c; ++c) {
        if (safeNameByte(*c)) {
            name += static_cast<char>(*c);
            continue;
        }
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", *c);
        name += escaped;
    }
    return name;
}

RetainedRead readRetainedCount(const std::string& path, uint64_t& count, std::string& why) {
    count = 0;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        if (errno == ENOENT) return RetainedRead::absent;
        why = std::string("cannot be read: ") + std::strerror(errno);
        return RetainedRead::corrupt;
    }
    char buffer[kMaxFileBytes + 1];
    ssize_t got;
    do got = read(fd.get(), buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return RetainedRead::corrupt;
    }
    const std::string_view text(buffer, static_cast<std::size_t>(got));
    const std::string_view header(kHeader);
    const std::size_t space = text.find(' ', header.size());
    if (text.size() > kMaxFileBytes || text.substr(0, header.size()) != header || space == std::string_view::npos) {
        why = "is not a count file (torn or overwritten)";
        return RetainedRead::corrupt;
    }
    const std::string_view number = text.substr(header.size(), space - header.size());
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), count);
    if (error != std::errc() || end != number.data() + number.size() || number.empty() || text != fileText(count)) {
        count = 0;
        why = "fails its check (torn or edited)";
        return RetainedRead::corrupt;
    }
    return RetainedRead::good;
}

std::string writeRetainedCount(const std::string& directory, const std::string& fileName, uint64_t count) {
    const std::string path = directory + "/" + fileName;
    const std::string temporary = path + ".tmp";
    {
        UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid()) return errnoText("cannot create", temporary);
        if (!writeAll(fd.get(), fileText(count))) return errnoText("cannot write", temporary);
        if (fsync(fd.get()) != 0) return errnoText("cannot sync", temporary);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) return errnoText("cannot rename over", path);
    UniqueFd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || fsync(dir.get()) != 0) return errnoText("cannot sync the directory", directory);
    return {};
}
