#include "RunFrame.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>

#include "TaskCpu.h"

namespace {

// rfind() with position 0 tests only the start of the line; the first match is enough, and the + 2
// skips the colon and the blank after it.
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

// A failed read leaves zeros, so the text is then "0.00 0.00 0.00".
std::string loadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    loadavg >> one >> five >> fifteen;
    return formatted("%.2f %.2f %.2f", one, five, fifteen);
}

// The busy time of the CPUs given, from their own lines of /proc/stat.
MachineBusy machineBusy(const std::vector<int>& cpus) {
    MachineBusy busy;
    busy.wallNs = monotonicNs();
    std::ifstream stat("/proc/stat");
    long ticks = sysconf(_SC_CLK_TCK);
    for (std::string line; std::getline(stat, line);) {
        int cpu = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                        &idle, &iowait, &irq, &softirq, &steal) != 9 ||
            std::find(cpus.begin(), cpus.end(), cpu) == cpus.end())
            continue;
        busy.allNs += static_cast<int64_t>((user + nice + system + irq + softirq + steal) * (1000000000ULL / ticks));
    }
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto ns = [](const timeval& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_usec * 1000; };
    busy.ownNs = ns(self.ru_utime) + ns(self.ru_stime) + ns(children.ru_utime) + ns(children.ru_stime);
    return busy;
}

// Finds out by trying: the calling thread switches to SCHED_FIFO for a moment, then back to the
// policy and parameters saved beforehand.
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

}  // namespace

Output silenceDriverOutput() {
    Output output;
    // Close-on-exec copies, so that the tools the driver starts never inherit them.
    output.table = fdopen(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0), "w");
    output.errors = fdopen(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0), "w");
    // The default Output names stdout and stderr, which are not yet redirected here.
    if (!output.table || !output.errors) return Output{};
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Text still buffered must leave before dup2(), or it would end up in /dev/null.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
    return output;
}

std::vector<int> cpusUsed(const Placement& placement) {
    if (!placement.pinned) return placement.allowed;
    std::vector<int> cpus = placement.driverCpus;
    if (placement.observerCpu >= 0 && std::find(cpus.begin(), cpus.end(), placement.observerCpu) == cpus.end())
        cpus.push_back(placement.observerCpu);
    return cpus;
}

RunStart beginRun(const Placement& placement) { return RunStart{loadAverage(), machineBusy(cpusUsed(placement))}; }

void printHeader(std::FILE* out, const char* title, const BenchOptions& options, const RunStart& start) {
    const std::vector<int> used = cpusUsed(options.placement);
    MachineBusy after = machineBusy(used);
    double wall = static_cast<double>(after.wallNs - start.busy.wallNs);
    // Ticks and this process's own clock differ in resolution: never below none.
    double others =
        std::max(0.0, static_cast<double>((after.allNs - start.busy.allNs) - (after.ownNs - start.busy.ownNs)) / wall);
    std::fprintf(out, "%s, %s run, %s, %d runs per goal row\n", title, options.quick ? "quick (smoke)" : "full",
                 now().c_str(), options.runCount());
    std::fprintf(out, "machine: %zu CPUs allowed, %s, Linux %s; SCHED_FIFO %s\n", options.placement.allowed.size(),
                 cpuModel().c_str(), kernelRelease().c_str(), mayUseFifo() ? "allowed" : "NOT allowed");
    std::fprintf(out,
                 "load: load average %s before, %s after (the whole machine); other processes kept %.1f of the %zu "
                 "CPUs this run uses busy on average during the run (%s)\n",
                 start.loadAverage.c_str(), loadAverage().c_str(), others, used.size(),
                 others > 1.0 ? "a LOADED machine: figures of wake-ups and latency suffer" : "a quiet machine");
    std::fprintf(out, "placement: %s\n", options.placement.describe().c_str());
    if (options.backend.kernel)
        std::fprintf(out, "backend %s: the kernel's GPIO character devices and the gpiod tools on PATH\n\n",
                     options.backend.name.c_str());
    else
        std::fprintf(out, "backend %s: the virtual I/O board (character device served in-process, tool stand-ins)\n\n",
                     options.backend.name.c_str());
}

int runTable(const char* program, const char* title, const BenchOptions& options, bool verbose,
             std::vector<Row> (*measure)(BenchBoard& board, const BenchOptions& options)) {
    RunStart start = beginRun(options.placement);
    Output output = verbose ? Output{} : silenceDriverOutput();
    try {
        BenchBoard board(options.backend);
        std::vector<Row> rows = measure(board, options);
        printHeader(output.table, title, options, start);
        printTable(output.table, rows);
        std::fflush(output.table);
        long failed = std::count_if(rows.begin(), rows.end(), [](const Row& row) { return !failureOf(row).empty(); });
        if (failed) std::fprintf(output.errors, "%s: %ld rows NOT MEASURED\n", program, failed);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(output.errors, "%s: %s\n", program, error.what());
        return 1;
    }
}

std::FILE* usageStream(int argc, char** argv) {
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr;
}

// The '=' check keeps "--backend-name=x" from matching "--backend". "--runs=" yields an empty
// string, not null.
const char* valueOf(const char* argument, const char* name) {
    std::size_t length = std::strlen(name);
    return std::strncmp(argument, name, length) == 0 && argument[length] == '=' ? argument + length + 1 : nullptr;
}

// The whole text must be a number: "12x" leaves end at the 'x' and fails. strtol() clamps on
// overflow, and the range check then sees the clamped value. On failure `value` keeps what it had.
bool parseNumber(const std::string& text, int low, int high, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < low || parsed > high) return false;
    value = static_cast<int>(parsed);
    return true;
}

// Appends to `values`, so items ahead of a bad one stay there even when the result is false.
// "0,,2" fails on its empty item.
bool parseList(const char* list, int low, int high, std::vector<int>& values) {
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        int value = 0;
        if (!parseNumber(item, low, high, value)) return false;
        values.push_back(value);
    }
    return !values.empty();
}

bool SharedOptions::parse(const char* argument, BenchOptions& options) {
    const char* value = nullptr;
    if (std::strcmp(argument, "--quick") == 0) {
        options.quick = true;
    } else if (std::strcmp(argument, "--verbose") == 0) {
        verbose = true;
    } else if (std::strcmp(argument, "--no-pin") == 0) {
        pinned_ = false;
    } else if ((value = valueOf(argument, "--runs"))) {
        return parseNumber(value, 1, 100, options.runs);
    } else if ((value = valueOf(argument, "--observer-cpu"))) {
        return parseNumber(value, 0, CPU_SETSIZE - 1, observerCpu_);
    } else if ((value = valueOf(argument, "--driver-cpus"))) {
        return parseList(value, 0, CPU_SETSIZE - 1, driverCpus_);
    } else if ((value = valueOf(argument, "--backend"))) {
        if (std::strcmp(value, "kernel") == 0)
            options.backend.kernel = true;
        else if (std::strcmp(value, "vboard") != 0)
            return false;
    } else if ((value = valueOf(argument, "--backend-name"))) {
        options.backend.name = value;
        named_ = true;
    } else if ((value = valueOf(argument, "--ctl"))) {
        options.backend.controlCommand = value;
    } else if ((value = valueOf(argument, "--set-file"))) {
        options.backend.setFile = value;
    } else if ((value = valueOf(argument, "--levels-file"))) {
        options.backend.levelsFile = value;
    } else {
        return false;
    }
    return true;
}

bool parseSharedArguments(int argc, char** argv, BenchOptions& options, bool& verbose) {
    SharedOptions shared;
    for (int i = 1; i < argc; ++i)
        if (!shared.parse(argv[i], options)) return false;
    verbose = shared.verbose;
    return shared.finish(options);
}

bool SharedOptions::finish(BenchOptions& options) {
    if (!choosePlacement(options.placement, observerCpu_, driverCpus_)) return false;
    // --no-pin can only switch pinning off, never on.
    options.placement.pinned = options.placement.pinned && pinned_;
    if (options.backend.kernel && !named_) options.backend.name = "kernel";
    // The kernel backend is accepted only if it can drive inputs; the other needs no such check.
    return !options.backend.kernel || options.backend.drivesInputs();
}
