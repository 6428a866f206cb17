// The benchmark table: one line per figure, judged against its goal when it
// has one, with the absolute figures behind it for reference.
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
    double figure = 0.0;
    std::string figureText;
    std::optional<Goal> goal;  // none: a reference line
    std::string absolute;      // the figures the ratio is made of
};

// "met", "NOT MET", or "-" for a reference line; a figure that could not be
// measured (NaN) never meets its goal.
std::string verdict(const Row& row);

void printTable(std::FILE* out, const std::vector<Row>& rows);

// Figures as the table prints them.
std::string ratioText(double ratio);         // "1.13x"
std::string durationText(double nanoseconds);  // "85.1 ns", "12.3 us", "5.07 ms"
std::string percentText(double fraction);    // "0.052 %"
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
