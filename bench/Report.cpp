#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

std::string verdict(const Row& row) {
    if (!row.goal) return "-";
    if (std::isnan(row.figure)) return "NOT MEASURED";
    return row.figure <= row.goal->limit ? "met" : "NOT MET";
}

std::string formatted(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string ratioText(double ratio) {
    if (std::isnan(ratio)) return "n/a";
    if (ratio >= 100.0) return formatted("%.0fx", ratio);
    return formatted("%.2fx", ratio);
}

std::string durationText(double nanoseconds) {
    if (std::isnan(nanoseconds)) return "n/a";
    if (nanoseconds < 1e3) return formatted("%.1f ns", nanoseconds);
    if (nanoseconds < 1e6) return formatted("%.1f us", nanoseconds / 1e3);
    if (nanoseconds < 1e9) return formatted("%.2f ms", nanoseconds / 1e6);
    return formatted("%.2f s", nanoseconds / 1e9);
}

std::string percentText(double fraction) {
    if (std::isnan(fraction)) return "n/a";
    double percent = fraction * 100.0;
    return formatted(percent < 10.0 ? "%.3f %%" : "%.1f %%", percent);
}

namespace {

struct Column {
    const char* title;
    std::string (*cell)(const Row&);
};

const Column kColumns[] = {
    {"#", [](const Row& row) { return row.id; }},
    {"measure", [](const Row& row) { return row.measure; }},
    {"backend", [](const Row& row) { return row.backend; }},
    {"figure", [](const Row& row) { return row.figureText; }},
    {"goal", [](const Row& row) { return row.goal ? row.goal->text : std::string("-"); }},
    {"result", [](const Row& row) { return verdict(row); }},
    {"absolute figures", [](const Row& row) { return row.absolute; }},
};

}  // namespace

void printTable(std::FILE* out, const std::vector<Row>& rows) {
    constexpr std::size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];
    std::size_t width[kColumnCount];
    for (std::size_t c = 0; c < kColumnCount; ++c) {
        width[c] = std::string(kColumns[c].title).size();
        for (const Row& row : rows) width[c] = std::max(width[c], kColumns[c].cell(row).size());
    }
    auto printLine = [&](auto cellOf) {
        for (std::size_t c = 0; c < kColumnCount; ++c) {
            std::string cell = cellOf(c);
            // The last column is not padded, so lines carry no trailing blanks.
            if (c + 1 == kColumnCount)
                std::fprintf(out, "%s\n", cell.c_str());
            else
                std::fprintf(out, "%-*s  ", static_cast<int>(width[c]), cell.c_str());
        }
    };
    printLine([](std::size_t c) { return std::string(kColumns[c].title); });
    printLine([&](std::size_t c) { return std::string(width[c], '-'); });
    for (const Row& row : rows) printLine([&](std::size_t c) { return kColumns[c].cell(row); });
}
