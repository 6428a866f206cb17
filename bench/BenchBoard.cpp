#include "BenchBoard.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "TaskCpu.h"
#include "ThreadWatch.h"
#include "gpio/ToolProcess.h"
#include "tagdb/TagDatabase.h"

// The sum is written in decimal: bus 1, ID 7 gives "1-0027".
std::string expanderLabel(int bus, int id) { return std::to_string(bus) + "-00" + std::to_string(20 + id); }

namespace {

// The order of the tags must match inputTag() and the output constants: In2_3 is tag 2 * 16 + 3 =
// 35, OutX is 128 and Relay 129.
std::string benchConfig() {
    // Log level 1 (info), as in service: the change path's debug line is not written.
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\"/><settings>";
    for (int card = 0; card < kInputCards; ++card)
        xml += "<interface Name=\"DI" + std::to_string(card) + "\" I2CBus=\"1\" ID=\"" + std::to_string(card) + "\"/>";
    // Bus 2 and ID 0 must agree with expanderLabel(2, 0), the label the constructor gives the
    // virtual output chip.
    xml += "<interface Name=\"DOX\" I2CBus=\"2\" ID=\"0\"/><interface Name=\"DO\" I2CBus=\"-1\" ID=\"-2\"/>";
    xml += "</settings><Tags>";
    for (int card = 0; card < kInputCards; ++card)
        for (int line = 0; line < kInputsPerCard; ++line)
            xml += "<Tag Name=\"In" + std::to_string(card) + "_" + std::to_string(line) + "\" Type=\"DI\" Pin=\"" +
                   std::to_string(line) + "\" interface=\"DI" + std::to_string(card) + "\"/>";
    xml += "<Tag Name=\"OutX\" Type=\"DO\" Pin=\"" + std::to_string(kOutputCardPin) + "\" interface=\"DOX\"/>";
    xml += "<Tag Name=\"Relay\" Type=\"DO\" Pin=\"5\" interface=\"DO\"/>";
    return xml + "</Tags></Options>";
}

// Quality 0 counts as good. Stops at the first tag that cannot be read or is not good; the two
// outputs, which follow the inputs, are not looked at.
bool allInputsGood(DIDO_Driver& driver) {
    for (int index = 0; index < kExpanderOutputTag; ++index) {
        ExternTagData record{};
        if (driver.readTag(index, &record) != 0 || record.quality != 0) return false;
    }
    return true;
}

std::string makeScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dido-bench.XXXXXX";
    // mkdtemp replaces the X's in place, so dir holds the real name afterwards. An empty TMPDIR is
    // treated like an unset one.
    if (!mkdtemp(dir.data())) throw std::runtime_error("cannot make a directory like " + dir);
    return dir;
}

}  // namespace

BenchBoard::BenchBoard(const BackendChoice& backend)
    : controlCommand_(backend.controlCommand), setFile_(backend.setFile), levelsFile_(backend.levelsFile) {
    if (backend.kernel) {
        scratchDir_ = makeScratchDir();
        configPath_ = scratchDir_ + "/bench-config.xml";
    } else {
        board_ = std::make_unique<vboard::TestBoard>();
        if (!backend.emptyBoard) {
            board_->addChip(0, "pinctrl", 32);
            for (int card = 0; card < kInputCards; ++card)
                board_->addChip(inputChip(card), expanderLabel(1, card), kInputsPerCard);
            board_->addChip(kOutputCardChip, expanderLabel(2, 0), kInputsPerCard);
        }
        configPath_ = board_->dir() + "/bench-config.xml";
    }
    std::ofstream(configPath_) << benchConfig();
}

// scratchDir_ is set on the kernel only. The file goes first, since rmdir removes only an empty
// directory.
BenchBoard::~BenchBoard() {
    if (scratchDir_.empty()) return;
    unlink(configPath_.c_str());
    rmdir(scratchDir_.c_str());
}

// When both outside ways are configured, the set file wins over the control command.
void BenchBoard::setInputActive(int card, int line, bool active) {
    const int level = active ? 0 : 1;
    if (board_)
        board_->setInput(inputChip(card), line, level);
    else if (!setFile_.empty())
        writeSetFile(expanderLabel(1, card), line, level);
    else
        runControlCommand(expanderLabel(1, card), line, level);
}

void BenchBoard::runControlCommand(const std::string& label, int line, int level) {
    const gpio_tool::ToolCommand command{
        .words = {controlCommand_, "set", label, std::to_string(line), std::to_string(level)}};
    gpio_tool::ToolProcess control;
    if (!control.start(command, gpio_tool::Output::Inherited) || control.finish() != 0)
        throw std::runtime_error("the control command failed: " + command.text());
}

namespace {

std::string withLabel(std::string path, const std::string& label) {
    static const std::string kPlaceholder = "{label}";
    if (std::size_t at = path.find(kPlaceholder); at != std::string::npos) path.replace(at, kPlaceholder.size(), label);
    return path;
}

std::string labelOfChip(int chip) {
    if (chip == kOutputCardChip) return expanderLabel(2, 0);
    if (chip >= kFirstInputChip && chip < kOutputCardChip) return expanderLabel(1, chip - kFirstInputChip);
    throw std::logic_error("no chip of the benchmark's board has number " + std::to_string(chip));
}

}  // namespace

void BenchBoard::writeSetFile(const std::string& label, int line, int level) {
    std::string path = withLabel(setFile_, label);
    std::string text = std::to_string(line) + " " + std::to_string(level) + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!written) throw std::runtime_error("cannot set an input through " + path);
}

bool BenchBoard::addInputCards(int bus, int count, int lines) {
    if (!board_) return false;
    if (addedCards_ == 0)
        for (int card = 0; card < count; ++card)
            board_->addChip(kOutputCardChip + 1 + card, expanderLabel(bus, card), lines);
    addedCards_ = count;
    return true;
}

int BenchBoard::level(int chip, int line) const {
    if (board_) return board_->level(chip, line);
    if (levelsFile_.empty()) throw std::logic_error("no levels file given to read line levels on the kernel");
    std::string path = withLabel(levelsFile_, labelOfChip(chip));
    char text[160] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    if (got <= line || (text[line] != '0' && text[line] != '1'))
        throw std::runtime_error("cannot read line " + std::to_string(line) + " through " + path);
    return text[line] - '0';
}

// The condition is tested before the clock, so one that holds already succeeds even with a
// deadline of 0, and it gets a last look after the final sleep.
bool waitFor(bool (*condition)(DIDO_Driver&), DIDO_Driver& driver, int deadlineMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (!condition(driver)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Does not throw when the driver fails to settle; callers ask settled(). The thread list must be
// taken before start(), because the driver's threads are found as the difference.
RunningDriver::RunningDriver(const BenchBoard& board) {
    std::vector<pid_t> before = threadIds();
    driver_.start(board.configPath());
    // The worker and the scan thread; the tag table may still show an earlier
    // start's good qualities, so the inputs are judged only once this start's
    // scan thread cycles and its first health pass, 100 ms in, has run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((threads_ = threadsAdded(before, threadIds())).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The body is empty because each unsuccessful scanThread() call itself sleeps 20 ms while
    // watching.
    while (scanThread() == 0 && std::chrono::steady_clock::now() < deadline) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    settled_ = scanThread_ != 0 && waitFor(allInputsGood, driver_, 10000);
    drainAll();
}

RunningDriver::~RunningDriver() { driver_.stop(); }

// The bound is inclusive: kOnBoardOutputTag is the last tag's index, not a count.
void RunningDriver::drainAll() {
    std::vector<ExternTagData> records;
    for (int index = 0; index <= kOnBoardOutputTag; ++index) driver_.readTagBuffer(index, records);
}

// Watches the driver's threads for four pauses, 20 ms, and picks the one that asked for a sleep of
// exactly 5,000,000 ns. The answer is kept once found, so later calls neither wait nor disturb a
// watch that a caller has set up.
pid_t RunningDriver::scanThread() {
    if (scanThread_ != 0) return scanThread_;
    watchThreads(threads_);
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kCyclePauseMs));
    for (const Sleep& sleep : watchedSleeps())
        if (sleep.askedNs == static_cast<int64_t>(kCyclePauseNs)) scanThread_ = sleep.thread;
    watchThreads({});
    return scanThread_;
}

// Tables left by an earlier driver are kept; the queues are replaced only when their number
// differs from the tag count. True needs at least 130 tags, so that the on-board output's index
// exists.
bool ensureTablesLoaded(const BenchBoard& board) {
    if (tagCountNow() == 0) loadDriverXML(board.configPath());
    if (g_tagBuffers.size() != static_cast<std::size_t>(tagCountNow())) replaceChangeQueues(tagCountNow());
    return tagCountNow() > kOnBoardOutputTag;
}

std::size_t takeEveryQueue() {
    std::size_t total = 0;
    for (int index = 0; index < tagCountNow(); ++index) {
        // Fresh for each tag, so that its size counts this tag's records alone.
        std::deque<ExternTagData> taken;
        TagLiveState current;
        if (takeChangeQueue(index, taken, current)) total += taken.size();
    }
    return total;
}
