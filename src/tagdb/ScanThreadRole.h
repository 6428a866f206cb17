// Which thread is the scan thread, for the rule that the producer side of the
// tag database (the functions that record input and quality changes) runs on
// the scan thread alone. Debug builds, and every build with DIDO_THREAD_CHECKS
// (the test builds), check the rule where those functions begin; a release
// build checks nothing.
#pragma once

namespace scan_thread {

#if !defined(NDEBUG) || defined(DIDO_THREAD_CHECKS)
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

// The calling thread is the scan thread from enter() to leave(). Called by the
// scan thread functions as they begin and end; single writer.
void enter();
void leave();

// True on the scan thread, and on any thread while no scan thread runs: tests
// and benchmarks drive the passes and producers directly from their own threads.
bool mayProduce();

// Reports the producer called off the scan thread on standard error and aborts.
[[noreturn]] void reportOffThread(const char* function);

// The scan thread for as long as this object lives.
class Role {
public:
    Role() { enter(); }
    ~Role() { leave(); }
    Role(const Role&) = delete;
    Role& operator=(const Role&) = delete;
};

}  // namespace scan_thread

// At the start of every producer-only function.
#if !defined(NDEBUG) || defined(DIDO_THREAD_CHECKS)
#define DIDO_ASSERT_SCAN_THREAD()                                               \
    do {                                                                        \
        if (!scan_thread::mayProduce()) scan_thread::reportOffThread(__func__); \
    } while (0)
#else
#define DIDO_ASSERT_SCAN_THREAD() \
    do {                          \
    } while (0)
#endif
