/*
 * Replaces the global new and delete with versions over malloc and free that keep a running total
 * and its highest value in two atomics.
 */
#include "bench/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

std::atomic<size_t> heap_now, heap_peak;

namespace {

void count_alloc(void* p) {
  if (!p) return;
  // The usable size, not the one asked for: count_free can get the same figure from the pointer
  // alone.
  size_t now = heap_now += malloc_usable_size(p);
  size_t peak = heap_peak.load();
  // A failed exchange reloads peak, so the loop ends once another thread has stored a value at
  // least as high.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

void count_free(void* p) {
  if (p) heap_now -= malloc_usable_size(p);
}

}  // namespace

// The replacements below pair malloc with free themselves; GCC sees only
// new beside free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  count_free(p);
  free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
