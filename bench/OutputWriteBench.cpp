// An output write on an expander card next to what it costs at least: one
// spawn of gpioset with the same arguments, and next to the shell's way of
// running the same command. The three are interleaved so that drifts of
// the machine fall on each alike.
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>

#include "Bench.h"
#include "Samples.h"
#include "TaskCpu.h"

extern char** environ;

namespace {

// The driver drives an expander output inverted: value 1 is level 0.
constexpr int kWrittenLevel = 0;

int64_t timed(void (*action)(RunningDriver&), RunningDriver& running) {
    int64_t begin = monotonicNs();
    action(running);
    return monotonicNs() - begin;
}

void driverWrite(RunningDriver& running) {
    ExternTagData record{1.0, 0, 0};
    running.driver().writeTag(kExpanderOutputTag, &record);
}

std::string chipArgument() { return "gpiochip" + std::to_string(kOutputCardChip); }
std::string pinArgument() { return std::to_string(kOutputCardPin) + "=" + std::to_string(kWrittenLevel); }

void bareSpawn(RunningDriver&) {
    static std::string chip = chipArgument(), pin = pinArgument();
    char name[] = "gpioset";
    char* argv[] = {name, chip.data(), pin.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    waitpid(pid, &status, 0);
}

// The comparison baseline only: the driver itself never runs a shell.
void shellCommand(RunningDriver&) {
    static std::string command = "gpioset " + chipArgument() + " " + pinArgument();
    int ignored = std::system(command.c_str());
    (void)ignored;
}

}  // namespace

std::vector<Row> outputWriteRows(RunningDriver& running, const BenchBoard& board, const BenchOptions& options) {
    using Action = void (*)(RunningDriver&);
    const Action actions[3] = {driverWrite, bareSpawn, shellCommand};
    // Each action follows each of the other two equally often: a spawn right
    // after system() is measurably slower, and a plain rotation would put the
    // driver's write behind system() twice as often as the bare spawn.
    constexpr int kOrder[6] = {0, 1, 2, 0, 2, 1};
    Samples samples[3];
    const int rounds = options.pick(300, 15);
    for (int step = 0; step < rounds * 3; ++step) {
        int which = kOrder[step % 6];
        samples[which].add(static_cast<double>(timed(actions[which], running)));
    }
    // The writes must have reached the line for the figures to mean anything.
    bool driven = board.level(kOutputCardChip, kOutputCardPin) == kWrittenLevel;
    std::string drivenNote = driven ? "" : "; the output line was NOT driven";
    double writeNs = samples[0].median(), spawnNs = samples[1].median(), shellNs = samples[2].median();
    Row bare{"4a", "writeTag (expander output) vs bare gpioset spawn", options.backend.name,
             driven ? writeNs / spawnNs : INFINITY, ratioText(writeNs / spawnNs), Goal{1.1, "<= 1.10x"},
             formatted("median writeTag %s, posix_spawnp+waitpid %s; p99 %s / %s, %d rounds%s",
                       durationText(writeNs).c_str(), durationText(spawnNs).c_str(),
                       durationText(samples[0].percentile(99)).c_str(), durationText(samples[1].percentile(99)).c_str(),
                       rounds, drivenNote.c_str())};
    Row shell{"4b", "writeTag vs system() of the same command", options.backend.name, writeNs / shellNs,
              ratioText(writeNs / shellNs), std::nullopt,
              formatted("median system() %s, p99 %s", durationText(shellNs).c_str(),
                        durationText(samples[2].percentile(99)).c_str())};
    return {bare, shell};
}
