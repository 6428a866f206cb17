// Acquisition's exported entry points: the start-up routine and the two thread
// functions. What the acquisition files share with the rest of the plug-in,
// the tests and the benchmarks is in ScanInternal.h, and never leaves it.
#pragma once

#include <string>

extern "C" __attribute__((visibility("default"))) int KorvelRTUIOInit(const std::string& path);

// POSIX thread start functions; the argument is ignored and the result is null.
__attribute__((visibility("default"))) void* optimizedThreadFunc(void* unused);
__attribute__((visibility("default"))) void* serverThreadFunc(void* unused);
