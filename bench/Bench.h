// The benchmark's parts: each measures one cost of the driver next to its
// limit or its alternative and returns the table lines for it.
//
// To add rows: write a group function returning std::vector<Row> (Report.h
// says how to make goal, reference and failed rows), give its rows a number
// of their own, and call it from measureAll in main.cpp at the stage whose
// state it needs (a running driver, or the tables loaded with no scan thread).
// Goal rows repeat their measurement options.runs times and are judged on the
// median; a row whose operation failed is marked with notMeasured().
#pragma once

#include <set>
#include <vector>

#include "BenchBoard.h"
#include "Placement.h"
#include "Report.h"

struct BenchOptions {
    bool quick = false;  // a smoke run of a few seconds: fewer samples, shorter windows
    BackendChoice backend;
    std::set<int> rows;  // the table's row numbers to measure; empty: all
    int changes = 0;     // input changes timed for row 3; 0: the run's default
    int runs = 0;        // repetitions of each goal row's measurement; 0: the run's default
    Placement placement;
    bool sameWorkReference = false;  // row 1a against a loop that also inverts and compares
    bool referenceBeside = false;    // row 2's sleep loop in the driver's window, not its own
    bool wants(int row) const { return rows.empty() || rows.count(row) != 0; }
    // Picks the full or the quick size of a measurement.
    template <typename T>
    T pick(T full, T smoke) const {
        return quick ? smoke : full;
    }
    int runCount() const { return runs > 0 ? runs : pick(3, 2); }
};

// With a driver object started and stopped on the board.
std::vector<Row> startStopRows(BenchBoard& board, const BenchOptions& options);
std::vector<Row> scanCpuRows(const BenchBoard& board, const BenchOptions& options);
std::vector<Row> scanAllocationRows(RunningDriver& running, const BenchOptions& options);
std::vector<Row> changeLatencyRows(RunningDriver& running, BenchBoard& board, const BenchOptions& options);
std::vector<Row> loadedLatencyRows(RunningDriver& running, BenchBoard& board, const BenchOptions& options);
std::vector<Row> outputWriteRows(RunningDriver& running, const BenchBoard& board, const BenchOptions& options);

// With the driver stopped and its configuration still loaded.
std::vector<Row> alternativeReadRows(const BenchOptions& options, double driverCpuShare);

// On the tag database and line handles directly, with no scan thread running.
std::vector<Row> pollPassRows(const BenchBoard& board, const BenchOptions& options);
std::vector<Row> queueDrainRows(const BenchBoard& board, const BenchOptions& options);
std::vector<Row> runtimeCycleRows(const BenchOptions& options);
std::vector<Row> contendedReadRows(const BenchBoard& board, const BenchOptions& options);
// The input filters: the poll pass on the tag database, then a driver started twice.
std::vector<Row> filterRows(BenchBoard& board, const BenchOptions& options);

// In a separate program.
std::vector<Row> memoryRows(const BenchOptions& options);

// Loads the benchmark's configuration into the tag database, with its queues,
// unless a configuration is loaded already; rows on the tables alone need it
// whichever rows ran before. False when nothing could be loaded.
bool ensureTablesLoaded(const BenchBoard& board);
