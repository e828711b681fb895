// tarnel_init apart from the operations, so that only what calls it needs a
// source linked in.
#include <cstring>

#include "platform/snapshot.h"

tarnel_node_t tarnel_init(const char* path, unsigned flags) {
  (void)flags;
  if (!path || strcmp(path, "/") != 0) return nullptr;
  return tarnel_adopt(take_snapshot());
}
