// An output write on an expander card next to what it costs at least: one
// spawn of gpioset with the same arguments, and next to the shell's way of
// running the same command. Every action writes the level opposite to the
// line's, and the line is read back after each, so that a write that drove
// nothing shows. The three are interleaved so that drifts of the machine fall
// on each alike.
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>

#include "Bench.h"
#include "Samples.h"
#include "TaskCpu.h"

extern char** environ;

namespace {

using Action = void (*)(RunningDriver&, int level);

// The driver drives an expander output inverted: value 1 is level 0.
void driverWrite(RunningDriver& running, int level) {
    ExternTagData record{level == 0 ? 1.0 : 0.0, 0, 0};
    running.driver().writeTag(kExpanderOutputTag, &record);
}

std::string chipArgument() { return "gpiochip" + std::to_string(kOutputCardChip); }
std::string pinArgument(int level) { return std::to_string(kOutputCardPin) + "=" + std::to_string(level); }

void bareSpawn(RunningDriver&, int level) {
    std::string chip = chipArgument(), pin = pinArgument(level);
    char name[] = "gpioset";
    char* argv[] = {name, chip.data(), pin.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    waitpid(pid, &status, 0);
}

// The comparison baseline only: the driver itself never runs a shell.
void shellCommand(RunningDriver&, int level) {
    std::string command = "gpioset " + chipArgument() + " " + pinArgument(level);
    int ignored = std::system(command.c_str());
    (void)ignored;
}

}  // namespace

std::vector<Row> outputWriteRows(RunningDriver& running, const BenchBoard& board, const BenchOptions& options) {
    const Action actions[3] = {driverWrite, bareSpawn, shellCommand};
    // Each action follows each of the other two equally often: a spawn right
    // after system() is measurably slower, and a plain rotation would put the
    // driver's write behind system() twice as often as the bare spawn.
    constexpr int kOrder[6] = {0, 1, 2, 0, 2, 1};
    const int runs = options.runCount();
    // Enough rounds for the p99s beside the medians.
    const int roundsPerRun = options.pick(static_cast<int>(kP99Samples), 9);
    Samples samples[3], writeMinusSpawn;
    std::vector<double> runRatios;
    int notDriven = 0;
    for (int run = 0; run < runs; ++run) {
        Samples runSamples[3];
        double pending[3] = {};
        for (int step = 0; step < roundsPerRun * 3; ++step) {
            int which = kOrder[step % 6];
            int level = board.level(kOutputCardChip, kOutputCardPin) ^ 1;
            int64_t begin = monotonicNs();
            actions[which](running, level);
            double ns = static_cast<double>(monotonicNs() - begin);
            if (board.level(kOutputCardChip, kOutputCardPin) != level) ++notDriven;
            samples[which].add(ns);
            runSamples[which].add(ns);
            pending[which] = ns;
            // Each round of three gives one paired difference.
            if (step % 3 == 2) writeMinusSpawn.add(pending[0] - pending[1]);
        }
        runRatios.push_back(runSamples[0].median() / runSamples[1].median());
    }
    double writeNs = samples[0].median(), spawnNs = samples[1].median(), shellNs = samples[2].median();
    double noise = writeMinusSpawn.median() - writeMinusSpawn.percentile(25.0);
    auto micro = [](double ns) { return formatted("%.0f us", ns / 1e3); };
    Row bare = goalRow("4a", "writeTag (expander output) vs bare gpioset spawn", options.backend.name,
                       Goal{1.1, "<= 1.10x"}, runRatios, ratioText,
                       formatted("medians %s; p99 %s / %s; one caller can make %.0f writes a second; %d rounds, "
                                 "each writing the opposite level",
                                 differenceText(writeNs, spawnNs, noise, +micro).c_str(),
                                 durationText(samples[0].percentile(99)).c_str(),
                                 durationText(samples[1].percentile(99)).c_str(), 1e9 / writeNs, roundsPerRun * runs));
    bare = counted(bare, roundsPerRun, "rounds");
    // A write that drives nothing fails the goal.
    if (notDriven) bare = faulted(bare, "FAULT", formatted("%d actions did NOT drive the line", notDriven));
    Row shell = referenceRow("4b", "writeTag vs system() of the same command", options.backend.name, writeNs / shellNs,
                             ratioText(writeNs / shellNs),
                             formatted("median system() %s, p99 %s", durationText(shellNs).c_str(),
                                       durationText(samples[2].percentile(99)).c_str()));
    return {bare, shell};
}
