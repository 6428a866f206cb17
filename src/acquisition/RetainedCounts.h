// A retained counter's count in a file of its own under Drv's StateDir, so
// that it survives a restart. The file holds the count and a check of it; one
// that does not read back whole is told from one that is not there.
#pragma once

#include <cstdint>
#include <string>

// The file's name for a tag: letters, digits, '-' and '_' kept, every other
// byte as %XX, so that no tag name reaches outside the directory or names a
// hidden or special file.
std::string retainedCountFileName(const char* tagName);

enum class RetainedRead {
    absent,   // no file: a first start
    good,     // `count` holds the kept count
    corrupt,  // torn, edited or unreadable: the count is lost
};
// `why` says what was wrong with a corrupt file.
RetainedRead readRetainedCount(const std::string& path, uint64_t& count, std::string& why);

// Writes the count atomically: a temporary file beside it (mode 0600), synced,
// renamed over it, and the directory synced. Empty on success, else why not.
std::string writeRetainedCount(const std::string& directory, const std::string& fileName, uint64_t count);
