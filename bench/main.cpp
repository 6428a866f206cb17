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
// others); rows measured on one core use the first of them. --no-pin leaves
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
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "Bench.h"
#include "TaskCpu.h"

namespace {

constexpr int kLastRow = 9;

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

std::string kernelRelease() {
    utsname names{};
    return uname(&names) == 0 ? names.release : "unknown";
}

std::string now() {
    char text[32];
    std::time_t clock = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&clock));
    return text;
}

std::string loadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    loadavg >> one >> five >> fifteen;
    return formatted("%.2f %.2f %.2f", one, five, fifteen);
}

// Busy time of all CPUs (/proc/stat's first line) and this process's own CPU
// time: their difference over the run is what the rest of the machine used.
struct MachineBusy {
    int64_t allNs = 0;
    int64_t ownNs = 0;
    int64_t wallNs = 0;
};

MachineBusy machineBusy() {
    MachineBusy busy;
    busy.wallNs = monotonicNs();
    std::ifstream stat("/proc/stat");
    std::string label;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    long ticks = sysconf(_SC_CLK_TCK);
    busy.allNs = static_cast<int64_t>((user + nice + system + irq + softirq + steal) * (1000000000ULL / ticks));
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto ns = [](const timeval& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_usec * 1000; };
    busy.ownNs = ns(self.ru_utime) + ns(self.ru_stime) + ns(children.ru_utime) + ns(children.ru_stime);
    return busy;
}

bool mayUseFifo() {
    sched_param param{};
    param.sched_priority = 1;
    int policy = sched_getscheduler(0);
    sched_param old{};
    sched_getparam(0, &old);
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) return false;
    sched_setscheduler(0, policy, &old);
    return true;
}

Row unmeasured(const char* id, const char* measure, const std::string& reason) {
    return notMeasured(referenceRow(id, measure, "-", NAN, "-", ""), reason);
}

void append(std::vector<Row>& rows, const std::vector<Row>& more) { rows.insert(rows.end(), more.begin(), more.end()); }

void printHeader(std::FILE* out, const BenchOptions& options, const std::string& loadBefore,
                 const MachineBusy& before) {
    MachineBusy after = machineBusy();
    double wall = static_cast<double>(after.wallNs - before.wallNs);
    // Ticks and this process's own clock differ in resolution: never below none.
    double others =
        std::max(0.0, static_cast<double>((after.allNs - before.allNs) - (after.ownNs - before.ownNs)) / wall);
    std::fprintf(out, "DI/DO driver benchmark, %s run, %s, %d runs per goal row\n",
                 options.quick ? "quick (smoke)" : "full", now().c_str(), options.runCount());
    std::fprintf(out, "machine: %zu CPUs allowed, %s, Linux %s; SCHED_FIFO %s\n", options.placement.allowed.size(),
                 cpuModel().c_str(), kernelRelease().c_str(), mayUseFifo() ? "allowed" : "NOT allowed");
    std::fprintf(out,
                 "load: load average %s before, %s after; other processes kept %.1f CPUs busy on average during the "
                 "run (%s)\n",
                 loadBefore.c_str(), loadAverage().c_str(), others,
                 others > 1.0 ? "a LOADED machine: figures of wake-ups and latency suffer" : "a quiet machine");
    std::fprintf(out, "placement: %s\n", options.placement.describe().c_str());
    if (options.backend.kernel)
        std::fprintf(out, "backend %s: the kernel's GPIO character devices and the gpiod tools on PATH\n\n",
                     options.backend.name.c_str());
    else
        std::fprintf(out, "backend %s: the virtual I/O board (character device served in-process, tool stand-ins)\n\n",
                     options.backend.name.c_str());
}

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
    if (options.wants(2) && !scanCpu.empty()) append(scanCpu, alternativeReadRows(options, scanCpu.front().figure));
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

// The text after "--name=" when the argument is that option.
const char* valueOf(const char* argument, const char* name) {
    std::size_t length = std::strlen(name);
    return std::strncmp(argument, name, length) == 0 && argument[length] == '=' ? argument + length + 1 : nullptr;
}

bool parseNumber(const std::string& text, int low, int high, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < low || parsed > high) return false;
    value = static_cast<int>(parsed);
    return true;
}

bool parseList(const char* list, int low, int high, std::vector<int>& values) {
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        int value = 0;
        if (!parseNumber(item, low, high, value)) return false;
        values.push_back(value);
    }
    return !values.empty();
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
    int observerCpu = -1;
    std::vector<int> driverCpus;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const char* value = nullptr;
        if (std::strcmp(argument, "--quick") == 0)
            options.quick = true;
        else if (std::strcmp(argument, "--verbose") == 0)
            verbose = true;
        else if (std::strcmp(argument, "--no-pin") == 0)
            options.placement.pinned = false;
        else if (std::strcmp(argument, "--same-work-reference") == 0)
            options.sameWorkReference = true;
        else if (std::strcmp(argument, "--reference-beside") == 0)
            options.referenceBeside = true;
        else if ((value = valueOf(argument, "--rows"))) {
            std::vector<int> rows;
            if (!parseList(value, 1, kLastRow, rows)) return false;
            options.rows.insert(rows.begin(), rows.end());
        } else if ((value = valueOf(argument, "--changes"))) {
            if (!parseNumber(value, 1, 1000000, options.changes)) return false;
        } else if ((value = valueOf(argument, "--runs"))) {
            if (!parseNumber(value, 1, 100, options.runs)) return false;
        } else if ((value = valueOf(argument, "--observer-cpu"))) {
            if (!parseNumber(value, 0, CPU_SETSIZE - 1, observerCpu)) return false;
        } else if ((value = valueOf(argument, "--driver-cpus"))) {
            if (!parseList(value, 0, CPU_SETSIZE - 1, driverCpus)) return false;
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
    bool pinned = options.placement.pinned;
    if (!choosePlacement(options.placement, observerCpu, driverCpus)) return false;
    options.placement.pinned = options.placement.pinned && pinned;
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
    std::string loadBefore = loadAverage();
    MachineBusy before = machineBusy();
    Output output = verbose ? Output{} : silenceDriverOutput();
    try {
        BenchBoard board(options.backend);
        std::vector<Row> rows = measureAll(board, options);
        printHeader(output.table, options, loadBefore, before);
        printTable(output.table, rows);
        std::fflush(output.table);
        long failed = std::count_if(rows.begin(), rows.end(), [](const Row& row) { return !row.failure.empty(); });
        if (failed) std::fprintf(output.errors, "dido_bench: %ld rows NOT MEASURED\n", failed);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(output.errors, "dido_bench: %s\n", error.what());
        return 1;
    }
}
