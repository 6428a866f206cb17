// The benchmark table of the DI/DO driver: its costs against their limits and
// against what a user would do instead, measured side by side in one run.
//
//   dido_bench [--quick] [--verbose] [--rows=N,...] [--changes=N] [--runs=N]
//              [--observer-cpu=N] [--driver-cpus=N,...] [--no-pin]
//              [--same-work-reference] [--reference-beside]
//              [--backend=kernel (--ctl=PROGRAM | --set-file=PATH) [--backend-name=TEXT]]
//
// --quick shortens every measurement to a smoke run of a few seconds.
// --verbose lets the driver's own output and log lines through.
// --rows measures only the rows numbered so (1 to 9); --changes sets how many
// input changes row 3 times; --runs how often each goal row is measured
// (3, or 2 in a quick run), whose spread the table shows.
// Placement: the observing thread runs on --observer-cpu (the highest CPU
// allowed unless given) and the driver's threads on --driver-cpus (all the
// others); rows measured on one core use the last of them. --no-pin leaves
// every thread to the scheduler, as tables before placement were measured.
// --same-work-reference sets row 1a against a loop that inverts and compares
// as the pass does; --reference-beside runs row 2's sleep loop beside the
// driver in one window instead of in a window of its own.
// --backend=kernel measures rows 1 to 3 on the kernel's own GPIO chips, which
// must carry the expander labels of the configuration (1-0020 to 1-0027 for
// the inputs, 2-0020 for the output card), with the gpiod tools on PATH. Inputs
// are set from outside by the control PROGRAM ("PROGRAM set LABEL LINE LEVEL")
// or by writing "LINE LEVEL" to PATH, where "{label}" stands for the chip's
// label; row 3 times a change from the moment either has returned.
// --backend-name is what the table's backend column says ("kernel" unless given).
// The exit status says whether the table could be measured, never whether
// its goals were met.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Bench.h"
#include "RunFrame.h"

namespace {

constexpr int kLastRow = 9;

Row unmeasured(const char* id, const char* measure, const std::string& reason) {
    return notMeasured(referenceRow(id, measure, "-", NAN, "-", ""), reason);
}

void append(std::vector<Row>& rows, const std::vector<Row>& more) { rows.insert(rows.end(), more.begin(), more.end()); }

// Measures in the order the driver's state allows: its own starts first, then
// one running driver, then the stopped driver's loaded tables.
std::vector<Row> measureAll(BenchBoard& board, const BenchOptions& options) {
    std::vector<Row> startStop = options.wants(7) ? startStopRows(board, options) : std::vector<Row>{};
    std::vector<Row> scanCpu = options.wants(2) ? scanCpuRows(board, options) : std::vector<Row>{};
    std::vector<Row> allocations, latency, writes;
    if (options.wants(1) || options.wants(3) || options.wants(4)) {
        RunningDriver running(board);
        if (!running.settled()) {
            const std::string reason = "the driver never reported every input good";
            if (options.wants(1)) allocations = {unmeasured("1b", "allocations on the driver's threads", reason)};
            if (options.wants(3)) latency = {unmeasured("3", "input change latency rows", reason)};
            if (options.wants(4)) writes = {unmeasured("4", "output write rows", reason)};
        } else {
            if (options.wants(1)) allocations = scanAllocationRows(running, options);
            if (options.wants(3)) {
                latency = changeLatencyRows(running, board, options);
                append(latency, loadedLatencyRows(running, board, options));
            }
            if (options.wants(4)) writes = outputWriteRows(running, board, options);
        }
    }
    // scanCpu[1] is 2b, the scan thread's own share, which the tool reads are set against.
    if (options.wants(2) && scanCpu.size() > 1) append(scanCpu, alternativeReadRows(options, scanCpu[1].figure));
    std::vector<Row> rows = options.wants(1) ? pollPassRows(board, options) : std::vector<Row>{};
    if (!rows.empty()) rows.insert(rows.begin() + 1, allocations.begin(), allocations.end());
    append(rows, scanCpu);
    append(rows, latency);
    append(rows, writes);
    if (options.wants(5)) {
        append(rows, queueDrainRows(board, options));
        append(rows, runtimeCycleRows(options));
    }
    if (options.wants(6)) append(rows, memoryRows(options));
    append(rows, startStop);
    if (options.wants(8)) append(rows, contendedReadRows(board, options));
    if (options.wants(9)) append(rows, filterRows(board, options));
    return rows;
}

int usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: dido_bench [--quick] [--verbose] [--rows=N,...] [--changes=N] [--runs=N]\n"
                 "                  [--observer-cpu=N] [--driver-cpus=N,...] [--no-pin]\n"
                 "                  [--same-work-reference] [--reference-beside]\n"
                 "                  [--backend=kernel (--ctl=PROGRAM | --set-file=PATH) [--backend-name=TEXT]]\n");
    return 2;
}

// The kernel's chips carry no virtual board to read outputs back from or to
// restart on quietly, so only the input rows run there.
bool rowsFitBackend(const BenchOptions& options) {
    if (!options.backend.kernel) return true;
    if (!options.backend.drivesInputs() || options.rows.empty()) return false;
    for (int row : options.rows)
        if (row > 3) return false;
    return true;
}

bool parseArguments(int argc, char** argv, BenchOptions& options, bool& verbose) {
    SharedOptions shared;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const char* value = nullptr;
        if (std::strcmp(argument, "--same-work-reference") == 0) {
            options.sameWorkReference = true;
        } else if (std::strcmp(argument, "--reference-beside") == 0) {
            options.referenceBeside = true;
        } else if ((value = valueOf(argument, "--rows"))) {
            std::vector<int> rows;
            if (!parseList(value, 1, kLastRow, rows)) return false;
            options.rows.insert(rows.begin(), rows.end());
        } else if ((value = valueOf(argument, "--changes"))) {
            if (!parseNumber(value, 1, 1000000, options.changes)) return false;
        } else if (!shared.parse(argument, options)) {
            return false;
        }
    }
    verbose = shared.verbose;
    if (!shared.finish(options)) return false;
    if (options.backend.kernel && options.rows.empty()) options.rows = {1, 2, 3};
    return rowsFitBackend(options);
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    bool verbose = false;
    if (!parseArguments(argc, argv, options, verbose)) return usage(usageStream(argc, argv));
    return runTable("dido_bench", "DI/DO driver benchmark", options, verbose, measureAll);
}
