#include <unistd.h>

#include <cstdio>

#include "glimmet/probe.h"

int main() {
  if (getuid() != 0) {
    fputs("Sorry, must be executed by super-user\n", stderr);
    return -1;
  }
  root_node = tarnel_init("/", TARNEL_COPY_ALL);
  if (!root_node) {
    fputs("tarnel_init() failed\n", stderr);
    return -1;
  }
  prom_hdl = tarnel_prom_init();
  if (!prom_hdl) {
    fputs("tarnel_prom_init failed\n", stderr);
    tarnel_fini(root_node);
    return -1;
  }
  tarnel_walk_node(root_node, TARNEL_WALK_CHILD_FIRST, nullptr, node_callback);
  tarnel_prom_fini(prom_hdl);
  tarnel_fini(root_node);
  // A report that did not reach its reader must not pass for a complete one.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("Cannot write to standard output\n", stderr);
    return -1;
  }
  return 0;
}
