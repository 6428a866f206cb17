// Peak resident size of a process whose 600 tags each hold 10000 unread
// change records, against the records' own 24 bytes each. The filling runs in
// a program of its own, so that the peak is not this benchmark's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "Bench.h"
#include "tagdb/TagDatabase.h"

extern char** environ;

namespace {

struct MemoryFigures {
    long baselineKib = -1;
    long peakKib = -1;
    std::size_t records = 0;
};

// Sends the child's stdout into a pipe and reads its one line of figures. True only when all three
// numbers were read and the program exited with 0; otherwise the figures may be partly filled.
bool runFillProgram(MemoryFigures& figures) {
    int ends[2];
    // Close-on-exec keeps the pipe's own ends out of the child; the copy dup2 puts on stdout lacks
    // the flag and survives the exec.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    char program[] = DIDO_BENCH_MEMORY_PROGRAM;
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The reader sees end of file only when no write end is open, so with this one left open a
    // child that printed nothing would leave fscanf waiting forever.
    close(ends[1]);
    bool parsed = false;
    if (spawned == 0) {
        std::FILE* output = fdopen(ends[0], "r");
        if (output) {
            parsed = std::fscanf(output, "baseline_kib=%ld peak_kib=%ld records=%zu", &figures.baselineKib,
                                 &figures.peakKib, &figures.records) == 3;
            // fclose also closes ends[0], hence the separate close where fdopen failed.
            std::fclose(output);
        } else {
            close(ends[0]);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        parsed = parsed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
        close(ends[0]);
    }
    return parsed;
}

}  // namespace

std::vector<Row> memoryRows(const BenchOptions& options) {
    MemoryFigures figures;
    const double recordBytes = static_cast<double>(kMaxTags) * kQueueCapacity * sizeof(ExternTagData);
    const std::size_t expectedRecords = static_cast<std::size_t>(kMaxTags) * kQueueCapacity;
    bool complete = true;
    std::vector<double> ratios;
    for (int run = 0; run < options.runCount(); ++run) {
        figures = MemoryFigures{};
        complete = complete && runFillProgram(figures) && figures.records == expectedRecords;
        ratios.push_back(complete ? figures.peakKib * 1024.0 / recordBytes : NAN);
    }
    double aboveBaseline = (figures.peakKib - figures.baselineKib) * 1024.0 / recordBytes;
    Row row =
        goalRow("6", "peak RSS, 600 tags x 10000 unread records, vs 600x10000x24 B", kNoIo, Goal{1.3, "<= 1.30x"},
                ratios, ratioText,
                formatted("last run: peak %.1f MiB for %.1f MiB of records; %.1f MiB before filling (%s above it)",
                          figures.peakKib / 1024.0, recordBytes / 1048576.0, figures.baselineKib / 1024.0,
                          ratioText(aboveBaseline).c_str()));
    row = counted(row, complete ? 1 : 0, "fills");
    if (!complete) return {notMeasured(row, formatted("the fill program FAILED or kept %zu records", figures.records))};
    return {row};
}
