// A virtual I/O board for one test: a fresh board directory that this process
// and every process it starts see as their GPIO chips and tools.
//
//   vboard::TestBoard board;
//   board.addChip(4, "1-0020", 16);
//   board.setInput(4, 3, 0);
//   ... start the driver, expect the tag of line 3 to read 1 ...
//
// Chips are seen by this process through vboard_interpose (linked into the
// test executable) and by child processes through the tool stand-ins, which
// the fixture puts first on PATH. Misuse (an unknown chip, a bad level)
// throws std::runtime_error.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vboard {

class Board;

class TestBoard {
public:
    // Creates a unique board directory under $TMPDIR (or /tmp), sets VBOARD_DIR
    // and puts binDir() first on PATH; the destructor restores both variables
    // and removes the directory.
    TestBoard();
    ~TestBoard();
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    // Every line of a new chip is a free input at level 1 (pulled up, idle).
    void addChip(int number, const std::string& label, int lines);
    // A change raises the edge event a v2 request of the line asks for, with
    // the time of this call as its time stamp.
    void setInput(int chip, int line, int level);
    // The level changes at once, its edge event only at raiseHeldEdge: an
    // expander whose interrupt is handled after a reader has seen the level.
    void setInputEdgeHeld(int chip, int line, int level);
    // Raises the edge event of the line's current level, stamped now or, when
    // `stampNs` is not 0, then (on the clock the line's request asked for):
    // an edge the chip stamped earlier but queues only now.
    void raiseHeldEdge(int chip, int line, uint64_t stampNs = 0);
    // Runs `action` once, in the reading thread, right after this process's
    // next read of a v2 request's values has sampled the levels.
    void afterNextRead(std::function<void()> action);

    // The level a reader sees: the output latch for an output line.
    int level(int chip, int line) const;
    bool isOutput(int chip, int line) const;
    bool isRequested(int chip, int line) const;
    // The consumer label of the handle holding the line; empty when free.
    std::string consumer(int chip, int line) const;

    // The card stops answering: reads and new requests fail with `err`;
    // output writes on open handles are lost but succeed.
    void pull(int chip, int err = EIO);
    void putBack(int chip);

    // Opening the chip's device fails with EACCES while denied.
    void deny(int chip, bool denied = true);

    // A chip without an interrupt: v2 requests with edge detection or a
    // debounce period fail with ENXIO, and requests made before get no more
    // events (as if the INT wire were cut).
    void setNoIrq(int chip, bool noIrq = true);

    // The tool stand-in (gpiodetect, gpioget, gpioset) prints its usual
    // failure text with strerror(err) and exits 1, driving nothing.
    void failTool(const std::string& tool, int err);
    void healTool(const std::string& tool);

    // Unregisters the chip: its device disappears and open handles read ENODEV.
    // Its number is free at once, unless a handle holds lines of it (then it
    // is taken for good) or a chip descriptor of it is open (until closed).
    void removeChip(int chip);
    // Registers it again under the lowest free number, as the kernel does, and
    // returns that number: on a board whose lower numbers are free that is not
    // the chip's old one.
    int restoreChip(int chip);

    const std::string& dir() const;
    // Where gpiodetect, gpioget, gpioset and vboard are built.
    static std::string binDir();

private:
    std::string dir_;
    std::optional<std::string> savedBoardDir_;
    std::optional<std::string> savedPath_;
    std::shared_ptr<Board> board_;
};

}  // namespace vboard
