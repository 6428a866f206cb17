// The benchmark's parts: each measures one cost of the driver next to its
// limit or its alternative and returns the table lines for it.
#pragma once

#include <set>
#include <vector>

#include "BenchBoard.h"
#include "Report.h"

struct BenchOptions {
    bool quick = false;  // a smoke run of a few seconds: fewer samples, shorter windows
    BackendChoice backend;
    std::set<int> rows;  // the table's row numbers to measure; empty: all
    int changes = 0;     // input changes timed for row 3; 0: the run's default
    bool wants(int row) const { return rows.empty() || rows.count(row) != 0; }
    // Picks the full or the quick size of a measurement.
    template <typename T>
    T pick(T full, T smoke) const {
        return quick ? smoke : full;
    }
};

// With a driver object started and stopped on the board.
std::vector<Row> startStopRows(BenchBoard& board, const BenchOptions& options);
std::vector<Row> scanCpuRows(RunningDriver& running, const BenchOptions& options);
std::vector<Row> changeLatencyRows(RunningDriver& running, BenchBoard& board, const BenchOptions& options);
std::vector<Row> outputWriteRows(RunningDriver& running, const BenchBoard& board, const BenchOptions& options);

// With the driver stopped and its configuration still loaded.
std::vector<Row> alternativeReadRows(const BenchOptions& options, double driverCpuShare);

// On the tag database and line handles directly, with no scan thread running.
std::vector<Row> pollPassRows(const BenchBoard& board, const BenchOptions& options);
std::vector<Row> queueDrainRows(const BenchOptions& options);
// The input filters: the poll pass on the tag database, then a driver started twice.
std::vector<Row> filterRows(BenchBoard& board, const BenchOptions& options);

// In a separate program.
std::vector<Row> memoryRows();
