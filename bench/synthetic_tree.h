// A sysfs shaped like a large machine's: PCI functions below root buses and
// bridges, with the class devices a kernel hangs off them, and other
// devices (platform, CPUs, memory blocks, ttys, block and net devices, ...),
// each with its power folder and the bus, class, block and driver links a
// kernel makes.
#pragma once

#include <cstddef>

#include "tests/sysfs/sysfs_tree.h"

struct tree_counts {
  size_t devices = 0;   // directories holding uevent
  size_t bus = 0;       // devices a bus index lists
  size_t snapshot = 0;  // nodes of glimmet's snapshot, its root with them
  size_t pci = 0;
  size_t displays = 0;
  size_t disks = 0;
  size_t nets = 0;
};

// 10,000 PCI functions times pci_scale, 50,000 other devices times scale.
tree_counts make_tree(sysfs_tree& t, double pci_scale, double scale);
