// What a folder below devices/ is, from what a walk has found out of it:
// the one rule that the index walk and the full walk both take, so that
// they cannot tell a folder apart differently.
#pragma once

#include <cstdint>

#include "platform/sysfs/names.h"

// What is known of a folder when it is told apart; each walk finds it out
// in its own way (a listing, a look through its name, an index).
struct folder_facts {
  const char* name = "";    // its last part
  bool uevent = false;      // it holds a uevent file
  bool listed = false;      // a bus index lists it: a bus device, there
  bool listed_pci = false;  // bus pci's index lists it
  bool linked = false;      // it has a subsystem link, read as where
  subsystem where = subsystem::none;
  bool to_pci = false;          // that link leads to bus pci
  bool above_in_class = false;  // the folder above is a class device, or below one and no node
  bool pci_below = false;       // a PCI function is below it
};

enum class folder_kind {
  pci_function,  // a node read as a PCI function (its class tells a bridge)
  root_bus,      // a PCI root bus node
  device,        // any other device node
  half_made,     // a PCI function being added or removed: passed over with what is below it
  class_device,  // no node; below it only bus devices are
  plain,         // no node, passed through
};

// Whether the subsystem link is to be read for the facts: of a folder that
// holds a uevent file, and of one named as a PCI function.
bool subsystem_tells(const char* name, bool uevent);

folder_kind classify(const folder_facts& f);

// Whether what is below a folder of kind k, with facts f, is below a class
// device and no node unless it is a bus device.
bool in_class(const folder_facts& f, folder_kind k);

// Whether a node of kind k is made for the folder.
inline bool is_node(folder_kind k) {
  return k == folder_kind::pci_function || k == folder_kind::root_bus || k == folder_kind::device;
}

// What a PCI function's class makes it.
enum class pci_kind { display, bridge, other };
pci_kind pci_kind_of(uint32_t cls);
