// The least that a snapshot of every bus device costs: each bus index's
// links read (bus/*/devices/*) and each PCI function's uevent read, nothing
// else, in one thread. The benchmark runs it in its own process over the
// synthetic tree and as glimmet_floor over /sys, as it runs glimmet.
#pragma once

#include <limits.h>

#include <cstddef>

struct floor_counts {
  size_t links = 0;                // bus index links read
  size_t uevents = 0;              // PCI functions' uevent files read
  char error[PATH_MAX + 64] = "";  // what could not be read, where something could not
};

// False, with c->error said, where something other than a missing bus index
// cannot be read, or no bus index lists anything.
bool read_floor(const char* sysroot, floor_counts* c);
