/*
 * Supplies a take_snapshot that yields a lone, closed root node.
 */
#include "platform/snapshot.h"

snapshot* take_snapshot() {
  auto* s = new snapshot;
  s->close(s->add_node(nullptr));
  return s;
}
