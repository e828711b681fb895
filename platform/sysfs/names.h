// The names sysfs gives things, and where its links lead.
#pragma once

#include <cstddef>
#include <string>

// "DDDD:BB:DD.F", the name the kernel gives a PCI function: a domain of four
// to eight lower-case hex digits, two each for bus and device, the device
// at most 0x1f, a function of 0 to 7.
bool pci_function_name(const char* s, unsigned* bus, unsigned* dev, unsigned* func);

// "pciDDDD:BB", the name of a PCI root bus, with a domain as above.
bool pci_root_name(const char* s);

// Whether a link target ends in the parts bus/pci.
bool names_pci_bus(const std::string& target);

// What a device's subsystem link, target, says of the folder dir (both
// relative to the sysfs root): that it is on a bus, or of a class (block's
// devices too, in either layout), or neither.
enum class subsystem { none, bus, cls };
subsystem subsystem_of(const char* dir, size_t dir_len, const char* target, size_t len);

// The path that the relative link target leads to from the folder dir,
// both relative to the sysfs root, resolved by their text alone; nothing on
// disk is looked at. Empty when the target is absolute or climbs above the
// root.
std::string resolve_link(const char* dir, size_t dir_len, const std::string& target);
// The same into out, which keeps its room from one call to the next; false
// where resolve_link gives empty.
bool resolve_link(const char* dir, size_t dir_len, const char* target, size_t len,
                  std::string* out);

// Whether path is below (not at) the folder top: top's parts, then more.
bool is_below(const std::string& path, const char* top);
