// The poll pass's card reads spread over the I2C buses: with Drv's
// ParallelBuses, each bus after the first has a reader thread of its own, so
// that the buses' transfers overlap as two controllers allow, while the scan
// thread reads the first bus. Only the reads run side by side: the scan thread
// alone compares the levels and records the changes, in card order, as the
// sequential pass does.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "../tagdb/PiMutex.h"
#include "ScanInternal.h"

class BusReaders {
public:
    // Groups `cards` by bus, in the order of their first card; a thread for
    // each bus after the first, made by the scan thread so that it runs at the
    // scan thread's policy and priority. Inactive (no thread) when the cards sit
    // on one bus, or when a thread cannot be made (warned about: the pass then
    // reads every card itself). `cards` must outlive the readers.
    explicit BusReaders(const PolledCards& cards);
    // Ends and joins the reader threads.
    ~BusReaders();
    BusReaders(const BusReaders&) = delete;
    BusReaders& operator=(const BusReaders&) = delete;

    bool active() const { return !threads_.empty(); }
    // Whether the next pass reads card `i` of the list. Scan thread, before
    // start (the readers then wait for the next pass).
    void want(std::size_t i, bool read) { wanted_[i] = read ? 1 : 0; }
    // Starts the readers on the cards wanted of their buses; the caller reads
    // the first bus's own (ownCards) and then waits in finish. Scan thread.
    void start();
    void finish();
    // The first bus's cards, in list order: the first positions of the list,
    // since the list is in key order and a key begins with its bus.
    const std::vector<std::size_t>& ownCards() const { return buses_.front(); }
    // The last pass's read of card `i` of the list (of a reader's bus), after finish.
    bool answered(std::size_t i) const { return answered_[i] != 0; }
    const uint8_t* levels(std::size_t i) const { return levels_[i].data(); }

private:
    void readBus(std::size_t bus);
    void readerThread(std::size_t bus);
    void stop();

    const PolledCards& cards_;
    std::vector<std::vector<std::size_t>> buses_;  // card positions per bus
    std::vector<std::array<uint8_t, kLevelArraySize>> levels_;
    std::vector<char> answered_;
    std::vector<char> wanted_;
    // Hand-over between the scan thread and the readers: a pass starts with a
    // new generation and ends when no reader is busy.
    PiMutex lock_;
    std::condition_variable_any started_;
    std::condition_variable_any finished_;
    uint64_t generation_ = 0;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The poll pass with the reads spread over the buses, each card read as
// pollPass reads it (a removed card left to the health pass): the first bus's
// cards read and recorded one by one on the calling thread, as pollPass does,
// while the readers read the other buses; then their changes recorded in the
// list's order. Scan thread.
void pollPassByBus(const PolledCards& cards, BusReaders& readers, uint8_t* levels);
