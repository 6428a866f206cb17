// Acquisition's exported entry points: the start-up routine and the two thread
// functions. What the acquisition files share with the rest of the plug-in,
// the tests and the benchmarks is in ScanInternal.h, and never leaves it.
#pragma once

#include <string>

// The worker thread of a start: names the logger, writes g_filename, creates the
// scan thread and waits for it to end.
extern "C" __attribute__((visibility("default"))) int KorvelRTUIOInit(const std::string& path);

// POSIX thread start functions; the argument is ignored and the result is null.
// The thread that runs one is the scan thread until it returns: it alone may
// call the producer functions meanwhile.
__attribute__((visibility("default"))) void* optimizedThreadFunc(void* unused);
__attribute__((visibility("default"))) void* serverThreadFunc(void* unused);
