// The benchmark table: one line per figure, judged against its goal when it
// has one, with the absolute figures behind it for reference.
//
// Adding rows: a group function returns its Rows (see Bench.h); make goal
// rows with goalRow() from one figure per run, reference rows with
// referenceRow(), and mark a row whose operation failed with notMeasured(),
// which the table prints as NOT MEASURED whatever its figure said.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct Goal {
    double limit;      // the figure meets the goal when it does not exceed this
    std::string text;  // as printed, e.g. "<= 1.20x"
};

struct Row {
    std::string id;       // "1a"
    std::string measure;  // what is set against what
    std::string backend;  // where the figures come from
    double figure = 0.0;  // the median of runFigures when there are several runs (the upper one of two)
    std::string figureText;
    std::optional<Goal> goal;  // none: a reference line
    std::string absolute;      // the figures the ratio is made of
    // Given defaults, so that a row written out field by field may leave them off.
    std::vector<double> runFigures = {};  // one figure per repeated run, judged alike
    std::string spreadText = {};          // how the runs spread, as printed
    std::string failure = {};             // why the row's operation failed; empty when it did not
    // Operations behind the figure that were seen to succeed, in the run that
    // had the fewest (-1: not declared). A goal row with none prints no verdict.
    long samples = -1;
    std::string sampleUnit = {};  // what one sample is: "changes", "pairs", ...
    bool p99 = false;             // the figure is a 99th percentile: it needs kP99Samples per run
    bool fault = false;           // the operation ran and showed a fault of the driver (see faulted)
};

// A p99 of fewer samples is the second-largest value or worse, not a percentile.
constexpr long kP99Samples = 1000;

// Declares what the row's figure rests on: `perRun` operations seen to
// succeed in each run (the fewest of any run), of the kind `unit` names.
Row counted(Row row, long perRun, std::string unit, bool p99 = false);
// Marks a fault of the driver found by the row (a change lost, a write that
// drove nothing, a read that hung): the goal is failed whatever the figure,
// the figure column says `label` and the absolute figures begin with `fault`.
// The fault is the finding, so the row needs no count of successes.
Row faulted(Row row, const std::string& label, const std::string& fault);
// Why the row cannot show a verdict: its own failure, no operation seen to
// succeed behind a goal, or a p99 of too few samples; empty when it can.
std::string failureOf(const Row& row);

// "met (3/3 runs)", "NOT MET (1/3 runs)", "-" for a reference line, or
// "NOT MEASURED" when the operation failed or gave no figure (NaN), or when a
// goal row declares no operation seen to succeed (see failureOf). The goal
// is judged on the median of the runs; the count says how many runs met it.
std::string verdict(const Row& row);

// Each run's figure over the reference measured in the same run: the ratio a
// goal is judged on, so that the machine's state falls on both sides alike.
// A run whose reference is not a positive figure gives NaN (not measured).
std::vector<double> sameRunRatios(const std::vector<double>& measured, const std::vector<double>& reference);

// A goal row judged on the median of one figure per run (NaN when any run has
// none); `text` prints a figure.
Row goalRow(std::string id, std::string measure, std::string backend, Goal goal, const std::vector<double>& runs,
            std::string (*text)(double), std::string absolute);
Row referenceRow(std::string id, std::string measure, std::string backend, double figure, std::string figureText,
                 std::string absolute);
// Marks the row failed: it prints NOT MEASURED and the reason, never a verdict.
Row notMeasured(Row row, const std::string& reason);

void printTable(std::FILE* out, const std::vector<Row>& rows);

// Figures as the table prints them.
std::string ratioText(double ratio);           // "1.13x"
std::string durationText(double nanoseconds);  // "85.1 ns", "12.3 us", "5.07 ms"
std::string percentText(double fraction);      // "0.052 %"
std::string countText(double count);           // "0", "12", "3.5"
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Adds one reason to a row's "; "-separated list of why it was not measured.
void appendReason(std::string& reasons, const std::string& reason);

// Two measured figures and their difference with its sign: "A vs B,
// difference +D (+P %)" or "-D (-P %)", P a share of B; "(within the pairs'
// noise, N)" is added when |D| does not exceed `noise`. `text` prints each
// figure and the difference's magnitude.
std::string differenceText(double a, double b, double noise, std::string (*text)(double));
// A difference as a signed share of `of`: "+12 %", "-13 %".
std::string signedPercentText(double difference, double of);
