// CPU time per wall second: the scan thread polling eight idle cards, next to
// the same cards read the way a user would otherwise read them, through the
// gpioget tool or a one-shot ioctl read, with the same 5 ms pause per pass.
#include <chrono>
#include <thread>

#include "Bench.h"
#include "PauseFloor.h"
#include "TaskCpu.h"
#include "gpio/Gpio.h"

namespace {

struct CpuWindow {
    int64_t cpuNs = 0;
    int64_t wallNs = 0;
    double share() const { return wallNs > 0 ? static_cast<double>(cpuNs) / static_cast<double>(wallNs) : 0.0; }
};

int64_t cpuOf(const std::vector<pid_t>& threads) {
    int64_t total = 0;
    for (pid_t tid : threads) total += threadCpuNs(tid).value_or(0);
    return total;
}

// Reads every input card once; returns how many reads failed.
using CardReads = int (*)(std::vector<InterfaceInfo>& cards);

int readWithTool(std::vector<InterfaceInfo>& cards) {
    int failed = 0;
    for (InterfaceInfo& card : cards)
        if (gpioget_value16(card.gpioChip, 0) == 0xFFFF) ++failed;
    return failed;
}

int readOneShot(std::vector<InterfaceInfo>& cards) {
    int failed = 0;
    for (InterfaceInfo& card : cards)
        if (gpioget_value_ioctl(card.gpioChip, card).empty()) ++failed;
    return failed;
}

// Polls like the scan thread on a thread of its own, whose CPU clock and
// whose tool processes are its whole cost.
CpuWindow pollAlternative(CardReads reads, std::vector<InterfaceInfo> cards, std::chrono::milliseconds window,
                          int& failures) {
    CpuWindow measured;
    std::thread poller([&] {
        int64_t childrenBefore = waitedChildrenCpuNs();
        int64_t cpuBefore = callingThreadCpuNs();
        int64_t begin = monotonicNs();
        int64_t end = begin + std::chrono::duration_cast<std::chrono::nanoseconds>(window).count();
        while (monotonicNs() < end) {
            failures += reads(cards);
            std::this_thread::sleep_for(std::chrono::milliseconds(kCyclePauseMs));
        }
        measured.wallNs = monotonicNs() - begin;
        measured.cpuNs = (callingThreadCpuNs() - cpuBefore) + (waitedChildrenCpuNs() - childrenBefore);
    });
    poller.join();
    return measured;
}

std::vector<InterfaceInfo> loadedInputCards() {
    std::vector<InterfaceInfo> cards;
    for (const auto& [key, chip] : GPIOChip) {
        auto found = g_Interface.find(key);
        if (found == g_Interface.end() || key == kDoInterfaceKey || cardHasOutputTag(found->second)) continue;
        cards.push_back(found->second);
    }
    return cards;
}

Row alternativeRow(const char* id, const char* what, CardReads reads, const BenchOptions& options,
                   double driverShare) {
    auto window = std::chrono::milliseconds(options.pick(10000, 1000));
    std::vector<InterfaceInfo> cards = loadedInputCards();
    int failures = 0;
    CpuWindow measured = pollAlternative(reads, cards, window, failures);
    double ratio = measured.share() / driverShare;
    std::string failed = failures ? formatted("; %d card reads FAILED", failures) : "";
    return Row{id, formatted("%s vs the scan thread", what), options.backend.name, ratio, ratioText(ratio), std::nullopt,
               formatted("%s of a core (thread + tool processes) in %s, %zu cards%s",
                         percentText(measured.share()).c_str(), durationText(static_cast<double>(measured.wallNs)).c_str(),
                         cards.size(), failed.c_str())};
}

}  // namespace

std::vector<Row> scanCpuRows(RunningDriver& running, const BenchOptions& options) {
    auto window = std::chrono::milliseconds(options.pick(10000, 1000));
    CpuWindow measured;
    PauseFloor floor;
    int64_t cpuBefore = cpuOf(running.threads());
    int64_t begin = monotonicNs();
    std::this_thread::sleep_for(window);
    measured.wallNs = monotonicNs() - begin;
    measured.cpuNs = cpuOf(running.threads()) - cpuBefore;
    floor.stop();
    double share = measured.share();
    double overFloor = share / floor.cpuShare();
    return {Row{"2a", "scan thread CPU per wall second, 8 idle cards", options.backend.name, share, percentText(share),
                Goal{0.01, "<= 1 % core"},
                formatted("%s CPU in %s (worker + scan thread, %zu threads)",
                          durationText(static_cast<double>(measured.cpuNs)).c_str(),
                          durationText(static_cast<double>(measured.wallNs)).c_str(), running.threads().size())},
            Row{"2b", "scan thread vs a bare 5 ms sleep loop beside it", options.backend.name, overFloor, ratioText(overFloor),
                std::nullopt,
                formatted("the sleep loop alone: %s of a core, %zu sleeps", percentText(floor.cpuShare()).c_str(),
                          floor.sleepNs().size())}};
}

std::vector<Row> alternativeReadRows(const BenchOptions& options, double driverShare) {
    return {alternativeRow("2c", "gpioget_value16 per card", readWithTool, options, driverShare),
            alternativeRow("2d", "gpioget_value_ioctl per card", readOneShot, options, driverShare)};
}
