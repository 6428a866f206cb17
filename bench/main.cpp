// The benchmark table of the DI/DO driver: its costs against their limits and
// against what a user would do instead, measured side by side in one run.
//
//   dido_bench [--quick] [--verbose]
//
// --quick shortens every measurement to a smoke run of a few seconds.
// --verbose lets the driver's own output and log lines through.
// The exit status says whether the table could be measured, never whether
// its goals were met.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <string>

#include "Bench.h"

namespace {

struct Output {
    std::FILE* table = stdout;
    std::FILE* errors = stderr;
};

// The driver writes lifecycle lines to standard output and its log to
// standard error; both go to /dev/null so that the table stays readable.
Output silenceDriverOutput() {
    Output output;
    // Close-on-exec copies, so that the tools the driver starts never inherit them.
    output.table = fdopen(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0), "w");
    output.errors = fdopen(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0), "w");
    if (!output.table || !output.errors) return Output{};
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
    return output;
}

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

// What nproc reports: the CPUs this process may run on.
int usableCpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::string kernelRelease() {
    utsname names{};
    return uname(&names) == 0 ? names.release : "unknown";
}

std::string today() {
    char text[32];
    std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", std::localtime(&now));
    return text;
}

void initializeBenchmarkLibrary(const char* program) {
    // Repetitions of the benchmarks run in random order, so that a drift of the
    // machine does not favour one side of a ratio.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::string name = program;
    char* argv[] = {name.data(), interleave, nullptr};
    int argc = 2;
    benchmark::Initialize(&argc, argv);
}

void append(std::vector<Row>& rows, const std::vector<Row>& more) {
    rows.insert(rows.end(), more.begin(), more.end());
}

void printHeader(std::FILE* out, const BenchOptions& options) {
    std::fprintf(out, "DI/DO driver benchmark, %s run, %s\n", options.quick ? "quick (smoke)" : "full", today().c_str());
    std::fprintf(out, "machine: %d CPUs (nproc), %s, Linux %s\n", usableCpus(), cpuModel().c_str(),
                 kernelRelease().c_str());
    std::fprintf(out, "backend vboard: the virtual I/O board (character device served in-process, tool stand-ins)\n\n");
}

// Measures in the order the driver's state allows: its own starts first, then
// one running driver, then the stopped driver's loaded tables.
std::vector<Row> measureAll(BenchBoard& board, const BenchOptions& options, const Output& output, bool& ok) {
    std::vector<Row> startStop = startStopRows(board, options);
    std::vector<Row> scanCpu, latency, writes;
    {
        RunningDriver running(board);
        if (!running.settled()) {
            std::fprintf(output.errors, "dido_bench: the driver never reported every input good; no table\n");
            ok = false;
            return {};
        }
        scanCpu = scanCpuRows(running, options);
        latency = changeLatencyRows(running, board, options);
        writes = outputWriteRows(running, board, options);
    }
    append(scanCpu, alternativeReadRows(options, scanCpu.front().figure));
    std::vector<Row> rows = pollPassRows(board, options);
    append(rows, scanCpu);
    append(rows, latency);
    append(rows, writes);
    append(rows, queueDrainRows(options));
    append(rows, memoryRows());
    append(rows, startStop);
    ok = true;
    return rows;
}

int usage(std::FILE* out) {
    std::fprintf(out, "usage: dido_bench [--quick] [--verbose]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            options.quick = true;
        else if (std::strcmp(argv[i], "--verbose") == 0)
            verbose = true;
        else
            return usage(std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
    }
    initializeBenchmarkLibrary(argv[0]);
    Output output = verbose ? Output{} : silenceDriverOutput();
    try {
        BenchBoard board;
        bool ok = false;
        std::vector<Row> rows = measureAll(board, options, output, ok);
        if (!ok) return 1;
        printHeader(output.table, options);
        printTable(output.table, rows);
        std::fflush(output.table);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(output.errors, "dido_bench: %s\n", error.what());
        return 1;
    }
}
