#include "BusReaders.h"

#include <pthread.h>

#include <mutex>
#include <system_error>

#include "../gpio/Gpio.h"

BusReaders::BusReaders(const PolledCards& cards)
    : cards_(cards), levels_(cards.size()), answered_(cards.size(), 0), wanted_(cards.size(), 0) {
    std::vector<int> busOf;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const int bus = cards[i].card->i2cBus;
        std::size_t group = 0;
        while (group < busOf.size() && busOf[group] != bus) ++group;
        if (group == busOf.size()) {
            busOf.push_back(bus);
            buses_.emplace_back();
        }
        buses_[group].push_back(i);
    }
    // The pass takes the first bus's cards as the list's first positions; a
    // list in any other order is read by the scan thread alone.
    if (buses_.size() < 2) return;
    for (std::size_t i = 0; i < buses_.front().size(); ++i)
        if (buses_.front()[i] != i) return;
    try {
        for (std::size_t bus = 1; bus < buses_.size(); ++bus) threads_.emplace_back([this, bus] { readerThread(bus); });
    } catch (const std::system_error& error) {
        gLogger.warn("[SCAN] ParallelBuses: no reader thread for bus %d (%s); the scan thread reads every bus",
                     busOf[threads_.size() + 1], error.what());
        stop();
        return;
    }
    if (active()) gLogger.info("[SCAN] ParallelBuses: %zu buses read side by side", buses_.size());
}

BusReaders::~BusReaders() { stop(); }

void BusReaders::stop() {
    {
        std::lock_guard<PiMutex> hold(lock_);
        stopping_ = true;
    }
    started_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void BusReaders::readBus(std::size_t bus) {
    for (std::size_t i : buses_[bus]) {
        if (!wanted_[i]) continue;
        answered_[i] = read_gpio_fast(*cards_[i].card, levels_[i].data()) == 0 ? 1 : 0;
    }
}

void BusReaders::start() {
    {
        std::lock_guard<PiMutex> hold(lock_);
        ++generation_;
        busy_ = threads_.size();
    }
    started_.notify_all();
}

void BusReaders::finish() {
    std::unique_lock<PiMutex> hold(lock_);
    finished_.wait(hold, [this] { return busy_ == 0; });
}

void BusReaders::readerThread(std::size_t bus) {
    pthread_setname_np(pthread_self(), "dido-bus");
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<PiMutex> hold(lock_);
            started_.wait(hold, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        readBus(bus);
        bool last = false;
        {
            std::lock_guard<PiMutex> hold(lock_);
            last = --busy_ == 0;
        }
        if (last) finished_.notify_one();
    }
}
