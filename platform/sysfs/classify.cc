#include "platform/sysfs/classify.h"

bool subsystem_tells(const char* name, bool uevent) {
  unsigned bus, dev, func;
  return uevent || pci_function_name(name, &bus, &dev, &func);
}

folder_kind classify(const folder_facts& f) {
  unsigned bus, dev, func;
  bool fn_name = pci_function_name(f.name, &bus, &dev, &func);
  // The kernel links a device to its subsystem before any device below it
  // is made, and takes the link away after them: one named as a PCI
  // function with a uevent file and no subsystem link, that no index
  // vouches for, is being added or removed.
  if (fn_name && f.uevent && !f.linked && !f.listed) return folder_kind::half_made;
  if (fn_name && (f.listed_pci || f.to_pci)) return folder_kind::pci_function;
  if (f.listed) return folder_kind::device;
  if (f.where == subsystem::cls) return folder_kind::class_device;
  // Below a class device only bus devices are nodes.
  if (f.above_in_class && f.where != subsystem::bus) return folder_kind::plain;
  // A root bus holds a uevent file; a copy may lack it, and then one that
  // a PCI function is below is still the bus it is on.
  if (pci_root_name(f.name) && (f.uevent || f.pci_below)) return folder_kind::root_bus;
  return f.uevent ? folder_kind::device : folder_kind::plain;
}

bool in_class(const folder_facts& f, folder_kind k) {
  if (k == folder_kind::class_device) return true;
  if (f.listed || f.where == subsystem::bus) return false;
  return f.above_in_class && !is_node(k);
}

pci_kind pci_kind_of(uint32_t cls) {
  if (cls >> 16 == 0x03) return pci_kind::display;
  // Subtractive decode (0x060401) too.
  if (cls >> 8 == 0x0604) return pci_kind::bridge;
  return pci_kind::other;
}
