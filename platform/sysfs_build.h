// Inside the sysfs source: the source object a snapshot keeps, and the
// builder that makes a device node of a folder. The two ways of finding the
// devices (sysfs_index.cc, sysfs_walk.cc) share them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/snapshot.h"

// The sysfs root, open for the snapshot's life, and what the snapshot has
// left unread in it.
class sysfs_source : public source {
 public:
  explicit sysfs_source(int sys) : sys_(sys) {}
  ~sysfs_source() override;
  sysfs_source(const sysfs_source&) = delete;
  sysfs_source& operator=(const sysfs_source&) = delete;

  bool open_prom() override;
  void load(tarnel_prop& p) override;

  int sys() const { return sys_; }
  // A property whose value is the file in dir (relative to the root), read
  // when first fetched: a hex attribute, or a firmware value.
  tarnel_prop later(const char* name, const char* dir, const char* file, bool firmware);
  // Where a second thread keeps what it found while the snapshot is taken.
  arena& side() { return side_; }

 private:
  int sys_;
  arena mem_;  // where each lazy property's file is kept
  arena side_;
};

// What a listing of a folder found (the full walk lists every folder).
struct listing {
  std::vector<std::string> dirs;
  bool uevent = false;
  bool driver = false;
  bool subsystem = false;
  bool of_node = false;
  uint32_t attrs = 0;  // a bit per PCI attribute file present
};

// Lists the folder fd, its subfolders sorted; false when the listing breaks
// off.
bool list(int fd, listing* l);

// A device's folder, open as fd: listed (l), or asked file by file (the
// index walk, which knows from the indexes whether it is on a bus that has
// drivers, and whether on bus pci). Where nothing need be asked of it, fd
// is -1.
struct folder {
  int fd;
  const listing* l;
  bool bindable;
  bool on_pci_bus;
};

// What is read of a PCI function's folder up front: what names the node
// and what every scan asks for, and its driver.
struct pci_read {
  uint32_t vendor = 0, device = 0, cls = 0;
  bool have_vendor = false, have_device = false, have_class = false;
  bool max_link_speed = false;
  bool there = true;   // whether its folder was found
  std::string driver;  // the last part of its driver link, where it may have one
};

// Reads what pci_read holds of the folder f, or of its subfolder sub (and
// the driver where it may be bound to one).
void read_pci(const folder& f, pci_read* r, const char* sub = nullptr);

class builder {
 public:
  builder(snapshot* s, sysfs_source* src);

  // Whether devices may have firmware properties here at all.
  bool firmware_tree() const { return firmware_tree_; }

  // A device node for the folder at path ("/devices/...", kept by the
  // snapshot), below parent. ahead: what was read of it already, for a PCI
  // function.
  tarnel_node* device(tarnel_node* parent, const char* path, const folder& f,
                      const pci_read* ahead = nullptr);

 private:
  void pci_function(tarnel_node* n, const pci_read& r, uint32_t phys_hi);
  void firmware(tarnel_node* n, const std::string& dir);
  void add_int(const char* name, uint32_t v);
  void add_ints(const char* name, const int32_t* v, size_t count);
  void add_string(const char* name, const char* value);
  void finish_props(tarnel_node* n);
  const char* intern(const std::string& s);

  snapshot* s_;
  sysfs_source* src_;
  bool firmware_tree_;  // whether firmware/devicetree is there at all
  std::vector<tarnel_prop> props_;
  std::unordered_map<std::string, const char*> names_;
};

// Folders are kept open while what is below them is read, so that each is
// opened by its own name from its parent; deep down only some are, to keep
// within the limit on open files, and the rest are opened from the nearest
// open one above.
inline bool keep_open(size_t depth) { return depth < 48 || depth % 16 == 0; }

// The two ways of filling s below its root from the devices folder top
// (open, its subfolders dirs): from the kernel's indexes of buses and
// classes, or by listing every folder below devices. The first is false,
// having added nothing, when the indexes cannot be read or are not links (an
// old kernel's layout).
bool sysfs_from_indexes(snapshot* s, sysfs_source* src, int top);
void sysfs_from_walk(snapshot* s, sysfs_source* src, int top, std::vector<std::string> dirs);
