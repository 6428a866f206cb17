// The table's verdicts: a failed row never shows a verdict, a goal is judged
// on its runs without taking the better half's side, a goal row prints met
// only over operations it saw succeed, a p99 rests on enough samples, goals
// are ratios to the same run's reference, and a difference keeps its sign.
#include <gtest/gtest.h>

#include <cmath>

#include "Report.h"

namespace {

// A fixed format with one decimal, so the expected strings don't depend on the unit or precision
// rules of the real formatters.
std::string plain(double value) { return formatted("%.1f", value); }

const Goal kGoal{1.2, "<= 1.20x"};

// A goal row over `runs` whose every run saw 1000 operations succeed.
Row measuredGoal(const std::vector<double>& runs) {
    return counted(goalRow("1", "m", "b", kGoal, runs, plain, ""), 1000, "changes", true);
}

// A row and the verdict it must print.
struct VerdictCase {
    const char* name;
    Row row;
    const char* verdict;
};

std::string printed(const Row& row) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    printTable(out, {row});
    std::fclose(out);
    std::string table(text, size);
    std::free(text);
    return table;
}

TEST(ReportTest, VerdictsOfGoalReferenceAndFailedRows) {
    const VerdictCase cases[] = {
        {.name = "all runs meet", .row = measuredGoal({1.0, 1.1, 1.2}), .verdict = "met (3/3 runs)"},
        {.name = "the median misses", .row = measuredGoal({1.0, 1.3, 1.4}), .verdict = "NOT MET (1/3 runs)"},
        {.name = "of two runs the worse is judged", .row = measuredGoal({1.0, 1.3}), .verdict = "NOT MET (1/2 runs)"},
        {.name = "one run", .row = measuredGoal({1.1}), .verdict = "met"},
        {.name = "a run without a figure", .row = measuredGoal({NAN}), .verdict = "NOT MEASURED"},
        {.name = "one of three runs without a figure", .row = measuredGoal({1.0, NAN, 1.0}), .verdict = "NOT MEASURED"},
        {.name = "no runs at all", .row = measuredGoal({}), .verdict = "NOT MEASURED"},
        {.name = "a failed goal row that met its figure",
         .row = notMeasured(measuredGoal({1.0}), "no configuration loaded"),
         .verdict = "NOT MEASURED"},
        {.name = "a reference row", .row = referenceRow("1", "m", "b", 5.0, "5", ""), .verdict = "-"},
        {.name = "a failed reference row",
         .row = notMeasured(referenceRow("1", "m", "b", 5.0, "5", ""), ""),
         .verdict = "NOT MEASURED"},
    };
    for (const VerdictCase& c : cases) EXPECT_EQ(verdict(c.row), c.verdict) << c.name;
}

// A figure that meets its goal is no finding unless the row saw the operation
// it times succeed: with no card handle open, a pass over nothing is fast.
TEST(ReportTest, GoalRowWithoutASucceededOperationIsFailed) {
    const VerdictCase cases[] = {
        {.name = "no operation declared",
         .row = goalRow("9a", "m", "b", kGoal, {1.0, 1.0}, plain, ""),
         .verdict = "NOT MEASURED"},
        {.name = "no operation succeeded",
         .row = counted(goalRow("9a", "m", "b", kGoal, {1.0, 1.0}, plain, ""), 0, "passes"),
         .verdict = "NOT MEASURED"},
        {.name = "one operation succeeded",
         .row = counted(goalRow("9a", "m", "b", kGoal, {1.0, 1.0}, plain, ""), 1, "passes"),
         .verdict = "met (2/2 runs)"},
        {.name = "a p99 of 999 samples",
         .row = counted(goalRow("3b", "m", "b", kGoal, {1.0}, plain, ""), kP99Samples - 1, "changes", true),
         .verdict = "NOT MEASURED"},
        {.name = "a p99 of 1000 samples",
         .row = counted(goalRow("3b", "m", "b", kGoal, {1.0}, plain, ""), kP99Samples, "changes", true),
         .verdict = "met"},
        {.name = "a reference row declares nothing", .row = referenceRow("2b", "m", "b", 1.0, "1", ""), .verdict = "-"},
        {.name = "a fault found is a finding without successes",
         .row = faulted(goalRow("10f", "m", "b", kGoal, {1.0}, plain, ""), "FAULT", "3 writes did NOT drive the line"),
         .verdict = "NOT MET"},
    };
    for (const VerdictCase& c : cases) EXPECT_EQ(verdict(c.row), c.verdict) << c.name;

    std::string table = printed(counted(goalRow("9a", "m", "b", kGoal, {1.0}, ratioText, "figures"), 0, "passes"));
    EXPECT_NE(table.find("FAILED: no operation was seen to succeed"), std::string::npos) << table;
    EXPECT_EQ(table.find("1.00x"), std::string::npos) << "a row without a success shows no figure:\n" << table;
    EXPECT_EQ(table.find("met"), std::string::npos) << table;
}

TEST(ReportTest, FailedRowPrintsTheReasonAndNoFigure) {
    Row row = notMeasured(
        counted(goalRow("5a", "take", "no I/O", Goal{2.0, "<= 2.00x"}, {1.0, 1.0}, ratioText, "figures"), 100, "takes"),
        "3 takes failed");
    std::string table = printed(row);
    EXPECT_NE(table.find("NOT MEASURED"), std::string::npos) << table;
    EXPECT_NE(table.find("FAILED: 3 takes failed"), std::string::npos) << table;
    EXPECT_NE(table.find("100 takes/run"), std::string::npos) << "the sample count is shown:\n" << table;
    EXPECT_EQ(table.find("1.00x"), std::string::npos) << "a failed row shows no figure:\n" << table;
}

// Each run is set against its own reference: a slower run whose reference
// slowed alike meets the goal, and a run without a reference is not judged.
TEST(ReportTest, GoalsAreRatiosToTheSameRunsReference) {
    struct Case {
        const char* name;
        std::vector<double> measured, reference;
        const char* verdict;
    };
    const Case cases[] = {
        {.name = "the machine slowed both sides alike",
         .measured = {6.0, 12.0, 6.3},
         .reference = {5.5, 11.0, 5.5},
         .verdict = "met (3/3 runs)"},
        {.name = "the measured side alone slowed",
         .measured = {6.0, 12.0, 12.0},
         .reference = {5.5, 5.5, 5.5},
         .verdict = "NOT MET (1/3 runs)"},
        {.name = "a run without its reference", .measured = {6.0, 6.0}, .reference = {5.5}, .verdict = "NOT MEASURED"},
        {.name = "a reference of zero", .measured = {6.0}, .reference = {0.0}, .verdict = "NOT MEASURED"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verdict(measuredGoal(sameRunRatios(c.measured, c.reference))), c.verdict) << c.name;
}

TEST(ReportTest, DifferenceKeepsItsSign) {
    struct Case {
        double a, b, noise;
        const char* expected;
    };
    const Case cases[] = {
        {.a = 10.0, .b = 4.0, .noise = 1.0, .expected = "10.0 vs 4.0, difference +6.0 (+150 %)"},
        {.a = 87.0,
         .b = 100.0,
         .noise = 20.0,
         .expected = "87.0 vs 100.0, difference -13.0 (-13 %) (within the pairs' noise, 20.0)"},
        {.a = 10.0,
         .b = 9.5,
         .noise = 1.0,
         .expected = "10.0 vs 9.5, difference +0.5 (+5.3 %) (within the pairs' noise, 1.0)"},
    };
    for (const Case& c : cases) EXPECT_EQ(differenceText(c.a, c.b, c.noise, plain), c.expected);
    // A signed figure keeps its unit's scale below zero too.
    EXPECT_EQ(durationText(-2500.0), "-2.5 us");
    EXPECT_EQ(differenceText(1000.0, 3500.0, 100.0, durationText), "1.0 us vs 3.5 us, difference -2.5 us (-71 %)");
}

}  // namespace
