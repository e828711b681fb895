// The heap this process holds, counted by the allocator in heap.cc: what
// glimmet's run holds at most is heap_peak, reset to heap_now before it.
#pragma once

#include <atomic>
#include <cstddef>

extern std::atomic<size_t> heap_now, heap_peak;
