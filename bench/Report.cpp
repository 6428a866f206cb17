#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

#include "Samples.h"

namespace {

// The limit itself still meets the goal. NaN never does, so a run without a figure counts as a
// miss in the tally of runs.
bool meets(double figure, const Goal& goal) { return !std::isnan(figure) && figure <= goal.limit; }

}  // namespace

Row counted(Row row, long perRun, std::string unit, bool p99) {
    row.samples = perRun;
    row.sampleUnit = std::move(unit);
    row.p99 = p99;
    return row;
}

Row faulted(Row row, const std::string& label, const std::string& fault) {
    row.figure = INFINITY;
    row.figureText = label;
    if (!fault.empty()) row.absolute = fault + "; " + row.absolute;
    row.fault = true;
    return row;
}

std::string failureOf(const Row& row) {
    std::string reasons = row.failure;
    if (row.fault) return reasons;
    if (row.goal && row.samples <= 0) appendReason(reasons, "no operation was seen to succeed");
    if (row.p99 && row.samples > 0 && row.samples < kP99Samples)
        appendReason(reasons, formatted("a p99 of %ld samples per run (%ld needed)", row.samples, kP99Samples));
    return reasons;
}

std::string verdict(const Row& row) {
    if (!failureOf(row).empty() || (row.goal && std::isnan(row.figure))) return "NOT MEASURED";
    if (!row.goal) return "-";
    std::string result = meets(row.figure, *row.goal) ? "met" : "NOT MET";
    if (row.runFigures.size() > 1) {
        auto met = std::count_if(row.runFigures.begin(), row.runFigures.end(),
                                 [&](double figure) { return meets(figure, *row.goal); });
        result += formatted(" (%ld/%zu runs)", static_cast<long>(met), row.runFigures.size());
    }
    return result;
}

std::vector<double> sameRunRatios(const std::vector<double>& measured, const std::vector<double>& reference) {
    std::vector<double> ratios;
    for (std::size_t run = 0; run < measured.size(); ++run) {
        double base = run < reference.size() ? reference[run] : NAN;
        ratios.push_back(base > 0.0 && !std::isnan(measured[run]) ? measured[run] / base : NAN);
    }
    return ratios;
}

Row goalRow(std::string id, std::string measure, std::string backend, Goal goal, const std::vector<double>& runs,
            std::string (*text)(double), std::string absolute) {
    Samples figures;
    for (double figure : runs) figures.add(figure);
    // Of an even count the upper of the two middle figures: the verdict never
    // takes the better half's side.
    bool everyRun = !runs.empty() && std::none_of(runs.begin(), runs.end(), [](double run) { return std::isnan(run); });
    double judged = everyRun ? figures.percentile(100.0 * (runs.size() / 2 + 1) / runs.size()) : NAN;
    Row row{std::move(id),
            std::move(measure),
            std::move(backend),
            judged,
            "",
            std::move(goal),
            std::move(absolute),
            runs,
            "",
            ""};
    row.figureText = text(row.figure);
    // Built with formatted() alone: GCC 12's -O2 misreads the inlined string
    // assignment of a literal here as an overlapping copy and warns.
    if (!everyRun)
        row.spreadText = formatted("-");
    else if (runs.size() > 1)
        row.spreadText = formatted("%s .. %s (%zu runs)", text(figures.percentile(0)).c_str(),
                                   text(figures.max()).c_str(), runs.size());
    else
        row.spreadText = formatted("1 run");
    return row;
}

Row referenceRow(std::string id, std::string measure, std::string backend, double figure, std::string figureText,
                 std::string absolute) {
    // The values are matched to Row's fields by position, so a field added or moved there must be
    // followed here and in goalRow(). The empty goal is what marks a reference line.
    return Row{std::move(id),
               std::move(measure),
               std::move(backend),
               figure,
               std::move(figureText),
               std::nullopt,
               std::move(absolute),
               {},
               "",
               ""};
}

// Works on its own copy, so the caller has to assign the result back. An empty reason is replaced
// because a non-empty failure is the only sign of a failed row.
Row notMeasured(Row row, const std::string& reason) {
    row.failure = reason.empty() ? "the operation failed" : reason;
    return row;
}

std::string formatted(const char* format, ...) {
    // Text beyond 1023 characters is cut off, which bounds how long an absolute-figures cell built
    // in one call can be.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void appendReason(std::string& reasons, const std::string& reason) {
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
}

std::string ratioText(double ratio) {
    if (std::isnan(ratio)) return "n/a";
    if (std::isinf(ratio)) return "unbounded";
    if (ratio >= 100.0) return formatted("%.0fx", ratio);
    return formatted("%.2fx", ratio);
}

std::string durationText(double nanoseconds) {
    if (std::isnan(nanoseconds)) return "n/a";
    if (std::isinf(nanoseconds)) return "unbounded";
    if (nanoseconds < 0.0) return formatted("-%s", durationText(-nanoseconds).c_str());
    if (nanoseconds < 1e3) return formatted("%.1f ns", nanoseconds);
    if (nanoseconds < 1e6) return formatted("%.1f us", nanoseconds / 1e3);
    if (nanoseconds < 1e9) return formatted("%.2f ms", nanoseconds / 1e6);
    return formatted("%.2f s", nanoseconds / 1e9);
}

std::string percentText(double fraction) {
    if (std::isnan(fraction)) return "n/a";
    double percent = fraction * 100.0;
    // Small shares get more decimals: 0.00052 prints as "0.052 %", 0.2 as "20.0 %".
    return formatted(percent < 10.0 ? "%.3f %%" : "%.1f %%", percent);
}

std::string countText(double count) {
    if (std::isnan(count)) return "n/a";
    if (count == std::floor(count)) return formatted("%.0f", count);
    return formatted("%.3g", count);
}

std::string signedPercentText(double difference, double of) {
    if (std::isnan(difference) || !(of > 0.0)) return "n/a";
    double percent = 100.0 * difference / of;
    return formatted(std::fabs(percent) < 10.0 ? "%+.1f %%" : "%+.0f %%", percent);
}

std::string differenceText(double a, double b, double noise, std::string (*text)(double)) {
    std::string both = text(a) + " vs " + text(b);
    if (std::isnan(a) || std::isnan(b)) return both;
    double difference = a - b;
    std::string sign = difference < 0.0 ? "-" : "+";
    std::string text_ =
        both + ", difference " + sign + text(std::fabs(difference)) + " (" + signedPercentText(difference, b) + ")";
    if (std::fabs(difference) <= noise) text_ += " (within the pairs' noise, " + text(noise) + ")";
    return text_;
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
    {"figure", [](const Row& row) { return failureOf(row).empty() ? row.figureText : std::string("-"); }},
    {"goal", [](const Row& row) { return row.goal ? row.goal->text : std::string("-"); }},
    {"result", [](const Row& row) { return verdict(row); }},
    {"spread", [](const Row& row) { return row.goal && failureOf(row).empty() ? row.spreadText : std::string("-"); }},
    {"samples",
     [](const Row& row) {
         return row.samples < 0 ? std::string("-") : formatted("%ld %s/run", row.samples, row.sampleUnit.c_str());
     }},
    {"absolute figures",
     [](const Row& row) {
         std::string failure = failureOf(row);
         return failure.empty() ? row.absolute : "FAILED: " + failure + "; " + row.absolute;
     }},
};

}  // namespace

void printTable(std::FILE* out, const std::vector<Row>& rows) {
    constexpr std::size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];
    std::size_t width[kColumnCount];
    // Each cell is built once here for its width and again when printed, so the cell functions
    // must give the same text both times. Widths count bytes, not characters.
    for (std::size_t c = 0; c < kColumnCount; ++c) {
        width[c] = std::string(kColumns[c].title).size();
        for (const Row& row : rows) width[c] = std::max(width[c], kColumns[c].cell(row).size());
    }
    // Titles, dashes and rows share this one printer, which asks its argument for the text of
    // column c; that keeps the three aligned.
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
