/*
 * Hands each pending snapshot out once; a further take gives null.
 */
#include "tests/test_source.h"

snapshot* next_snapshot;

snapshot* take_snapshot() {
  snapshot* s = next_snapshot;
  next_snapshot = nullptr;
  return s;
}
