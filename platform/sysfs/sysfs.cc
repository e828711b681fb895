// The device tree from sysfs.
//
// Every device is a node, the child of the nearest device folder above it,
// siblings in byte order of their names, links never followed. The devices
// are those the kernel's bus indexes list, and the folders on the way to
// them that hold a uevent file (index_walk.cc); where the indexes cannot be
// read, or bus pci's is not there, every folder below devices/ that holds
// one (full_walk.cc). What class/ and block/ list (network interfaces,
// disks, ttys, drm/card0) are the devices that userland opens, each below
// the bus device that provides it: they are no nodes, whichever way the
// devices are found, and a bus device below one is the child of the nearest
// node above. On the kernel's own sysfs of a machine without a firmware
// tree, where no device but a PCI function has anything to report, bus
// pci's index alone is read, and the devices of the other buses are nodes
// only where they are on the way to a function (index_walk.cc). A
// device's attributes are read once, and only those that naming the node or
// the probe's own scan need are read up front; the rest wait for a fetch.
// What vanishes on the way is passed over; any other failure, what is not
// ours to read too, fails the snapshot (fsio.h says which failures tell of
// absence).
#include "platform/sysfs/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/sysfs/builder.h"
#include "platform/sysfs/fsio.h"
#include "platform/sysfs/full_walk.h"
#include "platform/sysfs/index_walk.h"
#include "platform/sysfs/listing.h"
#include "platform/sysfs/mounts.h"
#include "platform/sysfs/sysfs_source.h"

namespace {

// The names bus pci's index holds, links or folders, sorted; none where it
// cannot be read.
std::vector<std::string> pci_names(int sys) {
  std::vector<std::string> names;
  if (fsio_mask_at("bus/pci/devices")) return names;
  scoped_fd fd(open_beneath(sys, "bus/pci/devices", O_RDONLY | O_DIRECTORY, true));
  if (fd < 0) return names;
  bool ok = for_each_entry(fd, [&](const char* name, unsigned char type) {
    if (type == DT_LNK || type == DT_DIR) names.emplace_back(name);
  });
  fd.reset();
  if (!ok) names.clear();
  std::sort(names.begin(), names.end());
  return names;
}

// Fills s below the devices folder top (open); false when it cannot be.
bool fill(snapshot* s, sysfs_source* src, int fd) {
  tarnel_node* root = s->add_node(nullptr);
  root->path = "/devices";
  root->name = "devices";
  size_t pci_listed = 0;
  builder b(s, src);
  devices_folder top{fd};
  if (!sysfs_from_indexes(s, src, b, top, &pci_listed)) {
    // The walk reads every folder below devices/: a mask anywhere there
    // hides what it would find.
    const tree_mounts* m = src->tree().mounts;
    if (m && m->mask_at_or_below("devices")) fsio_note(EXDEV);
    if (!top.list_once()) return false;
    std::vector<std::string> names = pci_names(src->sys());
    pci_listed = names.size();
    sysfs_from_walk(s, b, fd, std::move(top.l.dirs), names);
  }
  s->close(root);
  // Where bus pci lists functions, a snapshot that has none of them would
  // be taken for a machine without them; and no kernel has no devices.
  return (!pci_listed || b.pci_functions()) && s->nodes.size() > 1;
}

}  // namespace

snapshot* sysfs_snapshot(const char* sysroot, tree_mounts mounts) {
  fsio_clear_trouble();
  fsio_use_tree(fsio_tree{});  // one part to open: nothing of the tree is needed yet
  int sys = open_folder(sysroot);
  if (sys < 0) return nullptr;
  // The devices folder must be there to be read, whichever way is taken.
  scoped_fd top(open_beneath(sys, "devices", O_RDONLY | O_DIRECTORY));
  if (top < 0) {
    close(sys);
    return nullptr;
  }
  fsio_use_tree(fsio_tree_at(top));
  std::unique_ptr<snapshot> s;
  bool ok = false;
  try {
    s = std::make_unique<snapshot>();
    auto src = std::make_unique<sysfs_source>(sys, fsio_current_tree());
    sys = -1;  // the source's to close now
    src->use_mounts(std::move(mounts));
    fsio_use_tree(src->tree());
    sysfs_source* from = src.get();
    s->src = std::move(src);
    ok = fill(s.get(), from, top);
  } catch (const std::bad_alloc&) {
    if (sys >= 0) close(sys);
  }
  // What could not be read for any reason but its absence may be there:
  // no snapshot rather than one that leaves it out.
  if (!ok || fsio_trouble()) return nullptr;
  return s.release();
}
