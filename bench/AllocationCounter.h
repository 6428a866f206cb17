// Counts the heap allocations that go through operator new, per thread, so
// that a code path's allocations are counted rather than guessed.
#pragma once

#include <cstdint>

// Allocations made by the calling thread since it started.
uint64_t allocationsOnThisThread();
