// The benchmark's I/O: eight input cards of sixteen inputs on a virtual board,
// an expander output card and the on-board outputs, with the configuration
// that names them; and a driver started on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "driver/DIDO_Driver.h"
#include "vboard/test_board.h"

constexpr int kInputCards = 8;
constexpr int kInputsPerCard = 16;
constexpr int kFirstInputChip = 4;  // cards 1_0 .. 1_7 on chips 4 .. 11
constexpr int kOutputCardChip = kFirstInputChip + kInputCards;
constexpr int kOutputCardPin = 2;
// Inputs come first in the configuration, card after card; then the outputs.
constexpr int kExpanderOutputTag = kInputCards * kInputsPerCard;
constexpr int kOnBoardOutputTag = kExpanderOutputTag + 1;
constexpr int kCyclePauseMs = 5;
constexpr double kCyclePauseNs = kCyclePauseMs * 1e6;
// The backend every figure of this run comes from.
inline constexpr char kBackend[] = "vboard";
// For figures of the tag database alone, which no I/O backend touches.
inline constexpr char kNoIo[] = "no I/O";

constexpr int inputTag(int card, int line) { return card * kInputsPerCard + line; }
constexpr int inputChip(int card) { return kFirstInputChip + card; }

class BenchBoard {
public:
    BenchBoard();
    const std::string& configPath() const { return configPath_; }
    // Inputs are wired active-low: an active input holds its line at 0.
    void setInputActive(int card, int line, bool active) { board_.setInput(inputChip(card), line, active ? 0 : 1); }
    int level(int chip, int line) const { return board_.level(chip, line); }

private:
    vboard::TestBoard board_;
    std::string configPath_;
};

// A driver started on the board and past its first health pass, with every
// queue drained, so that what follows starts from idle inputs. Stops the
// driver when it goes.
class RunningDriver {
public:
    explicit RunningDriver(const BenchBoard& board);
    ~RunningDriver();
    RunningDriver(const RunningDriver&) = delete;
    RunningDriver& operator=(const RunningDriver&) = delete;

    bool settled() const { return settled_; }
    DIDO_Driver& driver() { return driver_; }
    // The threads that this start created: the worker and the scan thread.
    const std::vector<pid_t>& threads() const { return threads_; }
    void drainAll();

private:
    DIDO_Driver driver_;
    std::vector<pid_t> threads_;
    bool settled_ = false;
};

// Waits, checking often, until the condition holds or the deadline passes.
bool waitFor(bool (*condition)(DIDO_Driver&), DIDO_Driver& driver, int deadlineMs);
