// The table's verdicts: a failed row never shows a verdict, a goal is judged
// on its runs without taking the better half's side, and no difference of two
// measured figures is printed below zero.
#include <gtest/gtest.h>

#include <cmath>

#include "Report.h"

namespace {

// A fixed format with one decimal, so the expected strings don't depend on the unit or precision
// rules of the real formatters.
std::string plain(double value) { return formatted("%.1f", value); }

TEST(ReportTest, VerdictsOfGoalReferenceAndFailedRows) {
    // The first case includes a run of exactly 1.2, which pins the limit as inclusive.
    const Goal goal{1.2, "<= 1.20x"};
    struct Case {
        const char* name;
        Row row;
        const char* verdict;
    };
    const Case cases[] = {
        {.name = "all runs meet",
         .row = goalRow("1", "m", "b", goal, {1.0, 1.1, 1.2}, plain, ""),
         .verdict = "met (3/3 runs)"},
        {.name = "the median misses",
         .row = goalRow("1", "m", "b", goal, {1.0, 1.3, 1.4}, plain, ""),
         .verdict = "NOT MET (1/3 runs)"},
        {.name = "of two runs the worse is judged",
         .row = goalRow("1", "m", "b", goal, {1.0, 1.3}, plain, ""),
         .verdict = "NOT MET (1/2 runs)"},
        {.name = "one run", .row = goalRow("1", "m", "b", goal, {1.1}, plain, ""), .verdict = "met"},
        {.name = "a run without a figure",
         .row = goalRow("1", "m", "b", goal, {NAN}, plain, ""),
         .verdict = "NOT MEASURED"},
        {.name = "no runs at all", .row = goalRow("1", "m", "b", goal, {}, plain, ""), .verdict = "NOT MEASURED"},
        {.name = "a failed goal row that met its figure",
         .row = notMeasured(goalRow("1", "m", "b", goal, {1.0}, plain, ""), "no configuration loaded"),
         .verdict = "NOT MEASURED"},
        {.name = "a reference row", .row = referenceRow("1", "m", "b", 5.0, "5", ""), .verdict = "-"},
        {.name = "a failed reference row",
         .row = notMeasured(referenceRow("1", "m", "b", 5.0, "5", ""), ""),
         .verdict = "NOT MEASURED"},
    };
    // The left side is a std::string, so the contents are compared, not the pointers. The case
    // name tells which entry failed.
    for (const Case& c : cases) EXPECT_EQ(verdict(c.row), c.verdict) << c.name;
}

TEST(ReportTest, FailedRowPrintsTheReasonAndNoFigure) {
    // Both runs are well under the limit, so without the failure this row would print "met (2/2
    // runs)" and show 1.00x as its figure and in its spread. The goal's own text holds 2.00x and
    // can't upset the search for 1.00x.
    Row row = notMeasured(goalRow("5a", "take", "no I/O", Goal{2.0, "<= 2.00x"}, {1.0, 1.0}, ratioText, "figures"),
                          "3 takes failed");
    char* text = nullptr;
    std::size_t size = 0;
    // The stream allocates and grows the buffer itself, and sets text and size only on a flush or
    // close.
    std::FILE* out = open_memstream(&text, &size);
    printTable(out, {row});
    // Has to come before text and size are read.
    std::fclose(out);
    std::string table(text, size);
    // The buffer is the caller's to free once the stream is closed; the table string above holds
    // its own copy.
    std::free(text);
    EXPECT_NE(table.find("NOT MEASURED"), std::string::npos) << table;
    EXPECT_NE(table.find("FAILED: 3 takes failed"), std::string::npos) << table;
    EXPECT_EQ(table.find("1.00x"), std::string::npos) << "a failed row shows no figure:\n" << table;
}

TEST(ReportTest, DifferenceIsNeverNegative) {
    struct Case {
        double a, b, noise;
        const char* expected;
    };
    // Covers a gap above the noise (6.0 over 1.0), a reversed order whose raw difference would be
    // -6.0, and a positive gap of 0.5 that the noise swallows.
    const Case cases[] = {
        {.a = 10.0, .b = 4.0, .noise = 1.0, .expected = "10.0 vs 4.0, difference 6.0"},
        {.a = 4.0, .b = 10.0, .noise = 1.0, .expected = "4.0 vs 10.0, the difference within noise (1.0)"},
        {.a = 10.0, .b = 9.5, .noise = 1.0, .expected = "10.0 vs 9.5, the difference within noise (1.0)"},
    };
    for (const Case& c : cases) EXPECT_EQ(differenceText(c.a, c.b, c.noise, plain), c.expected);
}

}  // namespace
