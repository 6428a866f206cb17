// A mutex with priority inheritance: a thread that holds it runs at the
// priority of the highest thread waiting for it. The runtime's threads may run
// SCHED_FIFO above the scan thread; with a plain mutex, a thread of middle
// priority could keep the holder off the CPU and the waiter with it for ever.
#pragma once

#include <pthread.h>

class PiMutex {
public:
    PiMutex();
    ~PiMutex();
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    // Lockable, for std::lock_guard and std::unique_lock.
    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t mutex_;
};
