// The benchmark table of the DI/DO driver: its costs against their limits and
// against what a user would do instead, measured side by side in one run.
//
//   dido_bench [--quick] [--verbose] [--rows=N,...] [--changes=N]
//              [--backend=kernel (--ctl=PROGRAM | --set-file=PATH) [--backend-name=TEXT]]
//
// --quick shortens every measurement to a smoke run of a few seconds.
// --verbose lets the driver's own output and log lines through.
// --rows measures only the rows numbered so (1 to 8); --changes sets how many
// input changes row 3 times.
// --backend=kernel measures rows 1 to 3 on the kernel's own GPIO chips, which
// must carry the expander labels of the configuration (1-0020 to 1-0027 for
// the inputs, 2-0020 for the output card), with the gpiod tools on PATH. Inputs
// are set from outside by the control PROGRAM ("PROGRAM set LABEL LINE LEVEL")
// or by writing "LINE LEVEL" to PATH, where "{label}" stands for the chip's
// label; row 3 times a change from the moment either has returned.
// --backend-name is what the table's backend column says ("kernel" unless given).
// The exit status says whether the table could be measured, never whether
// its goals were met.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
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
    if (options.backend.kernel)
        std::fprintf(out, "backend %s: the kernel's GPIO character devices and the gpiod tools on PATH\n\n",
                     options.backend.name.c_str());
    else
        std::fprintf(out, "backend %s: the virtual I/O board (character device served in-process, tool stand-ins)\n\n",
                     options.backend.name.c_str());
}

// Measures in the order the driver's state allows: its own starts first, then
// one running driver, then the stopped driver's loaded tables.
std::vector<Row> measureAll(BenchBoard& board, const BenchOptions& options, const Output& output, bool& ok) {
    std::vector<Row> startStop = options.wants(7) ? startStopRows(board, options) : std::vector<Row>{};
    std::vector<Row> scanCpu, latency, writes;
    if (options.wants(2) || options.wants(3) || options.wants(4)) {
        RunningDriver running(board);
        if (!running.settled()) {
            std::fprintf(output.errors, "dido_bench: the driver never reported every input good; no table\n");
            ok = false;
            return {};
        }
        if (options.wants(2)) scanCpu = scanCpuRows(running, options);
        if (options.wants(3)) latency = changeLatencyRows(running, board, options);
        if (options.wants(4)) writes = outputWriteRows(running, board, options);
    }
    if (options.wants(2)) append(scanCpu, alternativeReadRows(options, scanCpu.front().figure));
    std::vector<Row> rows = options.wants(1) ? pollPassRows(board, options) : std::vector<Row>{};
    append(rows, scanCpu);
    append(rows, latency);
    append(rows, writes);
    if (options.wants(5)) append(rows, queueDrainRows(options));
    if (options.wants(6)) append(rows, memoryRows());
    append(rows, startStop);
    if (options.wants(8)) append(rows, filterRows(board, options));
    ok = true;
    return rows;
}

int usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: dido_bench [--quick] [--verbose] [--rows=N,...] [--changes=N]\n"
                 "                  [--backend=kernel (--ctl=PROGRAM | --set-file=PATH) [--backend-name=TEXT]]\n");
    return 2;
}

// The text after "--name=" when the argument is that option.
const char* valueOf(const char* argument, const char* name) {
    std::size_t length = std::strlen(name);
    return std::strncmp(argument, name, length) == 0 && argument[length] == '=' ? argument + length + 1 : nullptr;
}

bool parseRows(const char* list, std::set<int>& rows) {
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        if (item.size() != 1 || item[0] < '1' || item[0] > '8') return false;
        rows.insert(item[0] - '0');
    }
    return !rows.empty();
}

bool parsePositive(const char* text, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || parsed <= 0 || parsed > 1000000) return false;
    value = static_cast<int>(parsed);
    return true;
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
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const char* value = nullptr;
        if (std::strcmp(argument, "--quick") == 0)
            options.quick = true;
        else if (std::strcmp(argument, "--verbose") == 0)
            verbose = true;
        else if ((value = valueOf(argument, "--rows"))) {
            if (!parseRows(value, options.rows)) return false;
        } else if ((value = valueOf(argument, "--changes"))) {
            if (!parsePositive(value, options.changes)) return false;
        } else if ((value = valueOf(argument, "--backend"))) {
            if (std::strcmp(value, "kernel") == 0)
                options.backend.kernel = true;
            else if (std::strcmp(value, "vboard") != 0)
                return false;
        } else if ((value = valueOf(argument, "--backend-name"))) {
            options.backend.name = value;
            named = true;
        } else if ((value = valueOf(argument, "--ctl"))) {
            options.backend.controlCommand = value;
        } else if ((value = valueOf(argument, "--set-file"))) {
            options.backend.setFile = value;
        } else {
            return false;
        }
    }
    if (options.backend.kernel && !named) options.backend.name = "kernel";
    if (options.backend.kernel && options.rows.empty()) options.rows = {1, 2, 3};
    return rowsFitBackend(options);
}

}  // namespace

int main(int argc, char** argv) {
    BenchOptions options;
    bool verbose = false;
    if (!parseArguments(argc, argv, options, verbose))
        return usage(argc == 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
    initializeBenchmarkLibrary(argv[0]);
    Output output = verbose ? Output{} : silenceDriverOutput();
    try {
        BenchBoard board(options.backend);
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
