#include "vboard/test_board.h"

#include "board.h"
#include "control.h"
#include "linereq.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef VBOARD_BIN_DIR
#error "VBOARD_BIN_DIR must name the directory of the tool stand-ins"
#endif

namespace vboard {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    // Unset and empty are kept apart: nullopt removes the variable, while an empty string sets it
    // to empty.
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::string makeUniqueDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vboard-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern must be writable and holds the
    // real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
    }
    return pattern;
}

}  // namespace

TestBoard::TestBoard()
    : dir_(makeUniqueDir()), savedBoardDir_(environment("VBOARD_DIR")), savedPath_(environment("PATH")) {
    // The destructor does not run if this throws, so it comes before the first change to the
    // environment.
    board_ = Board::create(dir_);
    ::setenv("VBOARD_DIR", dir_.c_str(), 1);
    std::string path = binDir();
    // An empty PATH is not appended, because the trailing colon would add an empty entry, which
    // stands for the current directory.
    if (savedPath_ && !savedPath_->empty()) path += ":" + *savedPath_;
    ::setenv("PATH", path.c_str(), 1);
}

TestBoard::~TestBoard() {
    restore("VBOARD_DIR", savedBoardDir_);
    restore("PATH", savedPath_);
    // The board is let go of before its directory is deleted. The error code overload reports a
    // failed removal without throwing out of the destructor.
    board_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void TestBoard::addChip(int number, const std::string& label, int lines) {
    vboard::addChip(*board_, NewChip{number, label, lines});
}

void TestBoard::setInput(int chip, int line, int level) { vboard::setInput(*board_, chip, line, level); }

void TestBoard::setInputEdgeHeld(int chip, int line, int level) {
    vboard::setInput(*board_, chip, line, level, Edge::Held);
}

void TestBoard::raiseHeldEdge(int chip, int line, uint64_t stampNs) {
    vboard::raiseHeldEdge(*board_, chip, line, stampNs);
}

void TestBoard::afterNextRead(std::function<void()> action) { afterNextValuesRead(std::move(action)); }

int TestBoard::level(int chip, int line) const { return viewLine(*board_, chip, line).level; }

bool TestBoard::isOutput(int chip, int line) const { return viewLine(*board_, chip, line).isOutput; }

bool TestBoard::isRequested(int chip, int line) const { return viewLine(*board_, chip, line).requested; }

std::string TestBoard::consumer(int chip, int line) const { return viewLine(*board_, chip, line).consumer; }

void TestBoard::pull(int chip, int err) { setFault(*board_, chip, err); }

void TestBoard::putBack(int chip) { setFault(*board_, chip, 0); }

void TestBoard::deny(int chip, bool denied) { setOpenError(*board_, chip, denied ? EACCES : 0); }

void TestBoard::setNoIrq(int chip, bool noIrq) { vboard::setNoIrq(*board_, chip, noIrq); }

void TestBoard::failTool(const std::string& tool, int err) { setToolFault(*board_, tool, err); }

void TestBoard::healTool(const std::string& tool) { setToolFault(*board_, tool, 0); }

void TestBoard::removeChip(int chip) { vboard::removeChip(*board_, chip); }

int TestBoard::restoreChip(int chip) { return registerChip(*board_, chip); }

const std::string& TestBoard::dir() const { return dir_; }

std::string TestBoard::binDir() { return VBOARD_BIN_DIR; }

}  // namespace vboard
