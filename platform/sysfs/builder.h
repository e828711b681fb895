// The builder that makes a device node of a device's folder, and what is
// read of a PCI function up front. Both ways of finding the devices (the
// indexes, the full walk) build with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/snapshot.h"
#include "platform/sysfs/listing.h"
#include "platform/sysfs/sysfs_source.h"

// What is known of a device's folder before anything is read in it: what
// its listing found where it was listed, else what the indexes say of it.
struct folder {
  int fd = -1;                 // open, or -1 where nothing is to be read in it
  const listing* l = nullptr;  // its listing, where it was listed
  bool driver = false;         // it may hold a driver link
  bool pci = false;            // on bus pci: a PCI function, where its name is one
  bool of_node = false;        // it may hold an of_node link
  // Its driver's name where its bus's driver folders told it ("" for none);
  // then no driver link is read.
  const char* bound = nullptr;
};

// What is read of a PCI function's folder up front: what names the node
// and what every scan asks for, and its driver.
struct pci_read {
  uint32_t vendor = 0, device = 0, cls = 0;
  bool have_vendor = false, have_device = false, have_class = false;
  bool max_link_speed = false;
  bool there = true;   // whether its folder was found, and not half made
  std::string driver;  // the last part of its driver link, where it may have one
};

// Reads what pci_read holds of the folder f, named name, or of its
// subfolder sub (and the driver where it may be bound to one): from its
// uevent file, and each fact that holds none from its own attribute file or
// link. A uevent that names another function than the folder's, or on the
// kernel's own sysfs none, is a mask's (another folder's bound over it):
// trouble.
void read_pci(const folder& f, pci_read* r, const char* sub = nullptr, const char* name = nullptr);

// Folders are kept open while what is below them is read, so that each is
// opened by its own name from its parent; deep down only some are, to keep
// within the limit on open files, and the rest are opened from the nearest
// open one above.
inline bool keep_open(size_t depth) { return depth < 48 || depth % 16 == 0; }

class builder {
 public:
  builder(snapshot* s, sysfs_source* src);

  // Whether devices may have firmware properties here at all.
  bool firmware_tree() const { return firmware_tree_; }
  // How many PCI functions it has made.
  size_t pci_functions() const { return pci_functions_; }

  // A device node for the folder at path ("/devices/...", kept by the
  // snapshot), below parent; none for a PCI function that read_pci found
  // not there. ahead: what was read of it already, for a PCI function.
  tarnel_node* device(tarnel_node* parent, const char* path, const folder& f,
                      const pci_read* ahead = nullptr);

 private:
  void pci_function(tarnel_node* n, const pci_read& r, uint32_t phys_hi);
  void firmware(tarnel_node* n, const std::string& dir);
  void add_string(const char* name, const char* value);
  void finish_props(tarnel_node* n);
  const char* intern(std::string_view s);

  snapshot* s_;
  sysfs_source* src_;
  bool firmware_tree_;  // whether firmware/devicetree is there at all
  size_t pci_functions_ = 0;
  std::vector<tarnel_prop> props_;
  std::unordered_set<std::string_view> names_;  // each in the snapshot's arena
};
