// glimmet_floor [SYSROOT]: the floor (floor.h) over SYSROOT (/sys) as a
// process of its own, linked as glimmet is; says what it read.
#include <cstdio>

#include "bench/floor.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    fputs("usage: glimmet_floor [SYSROOT]\n", stderr);
    return 2;
  }
  floor_counts c;
  if (!read_floor(argc == 2 ? argv[1] : "/sys", &c)) {
    fprintf(stderr, "glimmet_floor: %s\n", c.error);
    return 1;
  }
  printf("%zu bus index links, %zu uevent files of PCI functions\n", c.links, c.uevents);
  return 0;
}
