// What a sysfs snapshot keeps of its source: the sysfs root, open for the
// snapshot's life, and where each value left unread is to be found.
#pragma once

#include "platform/snapshot.h"

class sysfs_source : public source {
 public:
  explicit sysfs_source(int sys) : sys_(sys) {}
  ~sysfs_source() override;
  sysfs_source(const sysfs_source&) = delete;
  sysfs_source& operator=(const sysfs_source&) = delete;

  bool open_prom() override;
  void load(tarnel_prop& p) override;
  // A PCI function's hex attribute, the field's file in its folder.
  bool load_packed(packed_props& r, unsigned f) override;

  int sys() const { return sys_; }
  // A property whose value is the file in dir (relative to the root, kept
  // by the snapshot), read when first fetched: a hex attribute, or a
  // firmware value.
  tarnel_prop later(const char* name, const char* dir, const char* file, bool firmware);

 private:
  struct pending;
  // The value p tells of, from the folder fd, into prop (kept in s).
  static void read_value(int fd, const pending& p, snapshot& s, tarnel_prop& prop);

  int sys_;
  arena mem_;  // where each lazy property's file is kept
};
