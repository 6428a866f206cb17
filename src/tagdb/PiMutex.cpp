#include "PiMutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A lock that fails means the kernel refused the futex operation: carrying on
// unlocked would corrupt the state the mutex guards, so say why and stop.
void mustSucceed(int result, const char* operation) {
    if (result == 0) return;
    std::fprintf(stderr, "PiMutex: %s failed: %s\n", operation, std::strerror(result));
    std::abort();
}

}  // namespace

PiMutex::PiMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    mustSucceed(pthread_mutex_init(&mutex_, &attributes), "pthread_mutex_init");
    pthread_mutexattr_destroy(&attributes);
}

PiMutex::~PiMutex() { pthread_mutex_destroy(&mutex_); }

void PiMutex::lock() { mustSucceed(pthread_mutex_lock(&mutex_), "pthread_mutex_lock"); }

bool PiMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void PiMutex::unlock() { mustSucceed(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock"); }
