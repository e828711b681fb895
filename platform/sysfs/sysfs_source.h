// What a sysfs snapshot keeps of its source: the sysfs root, open for the
// snapshot's life, and where each value left unread is to be found. A
// function's revision and subsystem ids are read when first fetched; the
// firmware's values all when its properties are opened (open_prom), so that
// one that cannot be read fails tarnel_prom_init rather than going missing
// from what is printed of it.
#pragma once

#include <vector>

#include "platform/snapshot.h"
#include "platform/sysfs/fsio.h"
#include "platform/sysfs/mounts.h"

class sysfs_source : public source {
 public:
  sysfs_source(int sys, fsio_tree tree) : sys_(sys), tree_(tree) {}
  ~sysfs_source() override;
  sysfs_source(const sysfs_source&) = delete;
  sysfs_source& operator=(const sysfs_source&) = delete;

  bool open_prom() override;
  void load(tarnel_prop& p) override;
  // A PCI function's hex attribute, the field's file in its folder.
  bool load_packed(packed_props& r, unsigned f) override;

  int sys() const { return sys_; }
  // What the tree was found to be, with what the mount table shows of it
  // where that is this tree.
  const fsio_tree& tree() const { return tree_; }
  void use_mounts(tree_mounts m);
  // A property whose value is the file in dir (relative to the root, kept
  // by the snapshot), read when first fetched: a hex attribute, or a
  // firmware value.
  tarnel_prop later(const char* name, const char* dir, const char* file, bool firmware);
  // A node whose firmware properties are left to read, which open_prom
  // reads, all of them.
  void firmware_node(tarnel_node* n) { firmware_nodes_.push_back(n); }
  // Something of the firmware's tree could not be read for any reason but
  // its absence: its properties cannot be reached.
  void firmware_trouble() { firmware_trouble_ = true; }
  // A device leads into the firmware's tree. Where none does, nothing in it
  // can be asked for: it is taken to be empty, readable or not.
  void firmware_linked() { firmware_linked_ = true; }

 private:
  struct pending;
  // The value p tells of, from the folder fd, into prop (kept in s).
  static void read_value(int fd, const pending& p, snapshot& s, tarnel_prop& prop);

  int sys_;
  fsio_tree tree_;  // what the tree was found to be, for what is read later
  tree_mounts mounts_;
  arena mem_;  // where each lazy property's file is kept
  std::vector<tarnel_node*> firmware_nodes_;
  bool firmware_trouble_ = false;
  bool firmware_linked_ = false;
};
