// The benchmark's I/O: eight input cards of sixteen inputs, an expander output
// card and the on-board outputs, with the configuration that names them; and
// a driver started on it. The chips are either a virtual board made here or
// the kernel's own, whose inputs a control command drives from outside.
#pragma once

#include <sys/types.h>

#include <memory>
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
// For figures of the tag database alone, which no I/O backend touches.
inline constexpr char kNoIo[] = "no I/O";

constexpr int inputTag(int card, int line) { return card * kInputsPerCard + line; }
constexpr int inputChip(int card) { return kFirstInputChip + card; }

// Where the I/O figures of a run come from.
struct BackendChoice {
    bool kernel = false;          // the kernel's chips instead of a virtual board
    std::string name = "vboard";  // as the table's backend column prints it
    // On the kernel, one of two ways to put a level on an input from outside:
    // a program taking "set LABEL LINE LEVEL", as the virtual board's control
    // command does; or a file per chip, named with "{label}" in its place, that
    // takes "LINE LEVEL" in one write. The file sets the level at a known
    // instant; a program only by the time it exits.
    std::string controlCommand;
    std::string setFile;
    // On the kernel, a file per chip ("{label}" as above) that reads as one
    // character per line, the level on it: how a row checks that an output
    // write drove its line there.
    std::string levelsFile;
    // On the virtual board: none of the benchmark's own chips, so that a
    // program may add cards of its own up to the board's limit.
    bool emptyBoard = false;
    bool drivesInputs() const { return !controlCommand.empty() || !setFile.empty(); }
};

// Expander labels read "<bus>-00<20 + card ID>", as the expander driver names
// them; on the kernel, chips with these labels must be registered.
std::string expanderLabel(int bus, int id);

class BenchBoard {
public:
    explicit BenchBoard(const BackendChoice& backend);
    ~BenchBoard();
    BenchBoard(const BenchBoard&) = delete;
    BenchBoard& operator=(const BenchBoard&) = delete;

    const std::string& configPath() const { return configPath_; }
    // Inputs are wired active-low: an active input holds its line at 0.
    // Returns once the line carries the level; throws when it cannot be set.
    void setInputActive(int card, int line, bool active);
    // The level a reader sees: on the virtual board, or on the kernel through
    // the levels file; throws when neither can tell.
    int level(int chip, int line) const;
    bool readsLevels() const { return board_ || !levelsFile_.empty(); }
    // Adds `count` input cards of `lines` lines on I2C bus `bus` (IDs 0 up),
    // numbered after the benchmark's own chips, once; false on the kernel,
    // whose chips are what they are. Every start after it detects them too;
    // an empty board (BackendChoice::emptyBoard) holds 32 of them.
    bool addInputCards(int bus, int count, int lines);

private:
    void runControlCommand(const std::string& label, int line, int level);
    void writeSetFile(const std::string& label, int line, int level);

    std::unique_ptr<vboard::TestBoard> board_;  // none on the kernel
    std::string controlCommand_;
    std::string setFile_;
    std::string levelsFile_;
    int addedCards_ = 0;
    std::string scratchDir_;  // on the kernel: made here for the configuration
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
    // The one of them that sleeps the scan cycle's pause; 0 when none did.
    pid_t scanThread();
    void drainAll();

private:
    DIDO_Driver driver_;
    std::vector<pid_t> threads_;
    pid_t scanThread_ = 0;
    bool settled_ = false;
};

// Waits, checking often, until the condition holds or the deadline passes.
bool waitFor(bool (*condition)(DIDO_Driver&), DIDO_Driver& driver, int deadlineMs);

// Takes every tag's change queue, as a runtime would; the records taken.
std::size_t takeEveryQueue();
