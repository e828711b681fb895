// Every PCI function of the snapshot that glimmet takes of this machine's
// sysfs, one a line: its path, and the driver the snapshot gives it where
// it has one. The live-kernel guests hold this against the kernel's own
// driver links. Status 255 and glimmet's message where no snapshot is taken.
#include <cstdio>
#include <cstring>

#include "platform/sysfs/names.h"
#include "platform/tarnel.h"

static int print_function(tarnel_node_t node, void*) {
  const char* path = tarnel_devfs_path(node);
  const char* base = path ? strrchr(path, '/') : nullptr;
  unsigned bus, dev, func;
  if (!base || !pci_function_name(base + 1, &bus, &dev, &func)) return TARNEL_WALK_CONTINUE;
  const char* driver = tarnel_driver_name(node);
  if (driver)
    printf("%s %s\n", path, driver);
  else
    printf("%s\n", path);
  return TARNEL_WALK_CONTINUE;
}

int main() {
  tarnel_node_t root = tarnel_init("/", TARNEL_COPY_ALL);
  if (!root) {
    fputs("tarnel_init() failed\n", stderr);
    return -1;
  }
  tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, nullptr, print_function);
  tarnel_fini(root);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("Cannot write to standard output\n", stderr);
    return -1;
  }
  return 0;
}
