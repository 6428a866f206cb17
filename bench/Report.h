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
};

// "met (3/3 runs)", "NOT MET (1/3 runs)", "-" for a reference line, or
// "NOT MEASURED" when the operation failed or gave no figure (NaN). The goal
// is judged on the median of the runs; the count says how many runs met it.
std::string verdict(const Row& row);

// A goal row judged on the median of one figure per run; `text` prints a figure.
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

// Two measured figures and their difference, never a negative one: "A vs B,
// A - B = D" when A exceeds B by more than `noise`, else "A vs B, the
// difference within noise (N)". `text` prints each figure.
std::string differenceText(double a, double b, double noise, std::string (*text)(double));
