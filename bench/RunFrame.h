// What every benchmark program does around its table: the driver's output
// kept off the table, the header saying when, on what machine, under what
// load and with which placement the figures were measured, and the options
// the programs share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Bench.h"

struct Output {
    std::FILE* table = stdout;
    std::FILE* errors = stderr;
};

// The driver writes lifecycle lines to standard output and its log to
// standard error; both go to /dev/null, the table and the benchmark's own
// errors to close-on-exec copies of the real ones.
Output silenceDriverOutput();

// Busy time of the CPUs the run uses (their lines of /proc/stat) and this
// process's own CPU time: their difference over the run is what the rest of
// the machine took from those CPUs.
struct MachineBusy {
    int64_t allNs = 0;
    int64_t ownNs = 0;
    int64_t wallNs = 0;
};

struct RunStart {
    std::string loadAverage;
    MachineBusy busy;
};
// The CPUs the run's threads may run on: the driver's and the observer's when
// pinned, every allowed one when not.
std::vector<int> cpusUsed(const Placement& placement);
RunStart beginRun(const Placement& placement);

// "<title>, full run, <date>, N runs per goal row", then the machine, the load
// since `start`, the placement and the backend.
void printHeader(std::FILE* out, const char* title, const BenchOptions& options, const RunStart& start);

// What both programs do once their options are parsed: the board made, the
// rows measured by `measure`, the header and the table printed. The exit
// status says whether the table could be measured, never whether its goals
// were met; `program` names the program in its error messages.
int runTable(const char* program, const char* title, const BenchOptions& options, bool verbose,
             std::vector<Row> (*measure)(BenchBoard& board, const BenchOptions& options));

// Options both programs take: --quick, --verbose, --runs, --observer-cpu,
// --driver-cpus, --no-pin and the backend's (--backend, --backend-name, --ctl,
// --set-file, --levels-file). parse() returns false for an
// argument that is not one of them or has a bad value; finish() applies the
// placement and the backend's default name, false when they cannot be had.
class SharedOptions {
public:
    bool parse(const char* argument, BenchOptions& options);
    bool finish(BenchOptions& options);
    bool verbose = false;

private:
    bool named_ = false;
    bool pinned_ = true;
    int observerCpu_ = -1;
    std::vector<int> driverCpus_;
};

// The whole command line of a program that takes only the shared options.
bool parseSharedArguments(int argc, char** argv, BenchOptions& options, bool& verbose);

// Where a program's usage text goes: standard output when asked for with
// --help alone, standard error after a bad command line.
std::FILE* usageStream(int argc, char** argv);

// The text after "--name=" when the argument is that option.
const char* valueOf(const char* argument, const char* name);
bool parseNumber(const std::string& text, int low, int high, int& value);
bool parseList(const char* list, int low, int high, std::vector<int>& values);
