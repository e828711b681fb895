// The device tree from sysfs.
//
// Every device is a node, the child of the nearest device folder above it,
// siblings in byte order of their names, links never followed. The devices
// are those the kernel's own indexes list, and the folders on the way to
// them that hold a uevent file (index_walk.cc); where the indexes cannot be
// read, every folder below devices/ that holds one (full_walk.cc). A
// device's attributes are read once, and only those that naming the node or
// the probe's own scan need are read up front; the rest wait for a fetch.
// What vanishes or cannot be read on the way is passed over.
#include "platform/sysfs/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/sysfs/fsio.h"
#include "platform/sysfs/full_walk.h"
#include "platform/sysfs/index_walk.h"
#include "platform/sysfs/listing.h"
#include "platform/sysfs/sysfs_source.h"

snapshot* sysfs_snapshot(const char* sysroot) {
  int sys = open(sysroot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sys < 0) return nullptr;
  auto* s = new snapshot;
  auto* src = new sysfs_source(sys);
  s->src.reset(src);
  // The devices folder must be there to be read, whichever way is taken.
  int top = open_beneath(sys, "devices", O_RDONLY | O_DIRECTORY);
  listing l;
  if (top < 0 || !list(top, &l)) {
    if (top >= 0) close(top);
    delete s;
    return nullptr;
  }
  tarnel_node* root = s->add_node(nullptr);
  root->path = "/devices";
  root->name = "devices";
  if (!sysfs_from_indexes(s, src, top)) sysfs_from_walk(s, src, top, std::move(l.dirs));
  s->close(root);
  close(top);
  return s;
}
