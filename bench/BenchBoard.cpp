#include "BenchBoard.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "TaskCpu.h"

namespace {

// Expander labels read "<bus>-00<20 + card ID>", as the expander driver names them.
std::string expanderLabel(int bus, int id) {
    return std::to_string(bus) + "-00" + std::to_string(20 + id);
}

std::string benchConfig() {
    // Log level 1 (info), as in service: the change path's debug line is not written.
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\"/><settings>";
    for (int card = 0; card < kInputCards; ++card)
        xml += "<interface Name=\"DI" + std::to_string(card) + "\" I2CBus=\"1\" ID=\"" + std::to_string(card) + "\"/>";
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

bool allInputsGood(DIDO_Driver& driver) {
    for (int index = 0; index < kExpanderOutputTag; ++index) {
        ExternTagData record{};
        if (driver.readTag(index, &record) != 0 || record.quality != 0) return false;
    }
    return true;
}

}  // namespace

BenchBoard::BenchBoard() {
    board_.addChip(0, "pinctrl", 32);
    for (int card = 0; card < kInputCards; ++card) board_.addChip(inputChip(card), expanderLabel(1, card), kInputsPerCard);
    board_.addChip(kOutputCardChip, expanderLabel(2, 0), kInputsPerCard);
    configPath_ = board_.dir() + "/bench-config.xml";
    std::ofstream(configPath_) << benchConfig();
}

bool waitFor(bool (*condition)(DIDO_Driver&), DIDO_Driver& driver, int deadlineMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (!condition(driver)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

RunningDriver::RunningDriver(const BenchBoard& board) {
    std::vector<pid_t> before = threadIds();
    driver_.start(board.configPath());
    // Every input reads good once the first health pass, 100 ms in, has run.
    settled_ = waitFor(allInputsGood, driver_, 10000);
    threads_ = threadsAdded(before, threadIds());
    drainAll();
}

RunningDriver::~RunningDriver() {
    driver_.stop();
}

void RunningDriver::drainAll() {
    std::vector<ExternTagData> records;
    for (int index = 0; index <= kOnBoardOutputTag; ++index) driver_.readTagBuffer(index, records);
}
