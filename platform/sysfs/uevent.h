// What a PCI function's uevent file tells, in one read: the facts that its
// attribute files hold one to a file. The kernel writes DRIVER=NAME (only
// while a driver is bound), PCI_CLASS=C (hex, no leading zeros) and
// PCI_ID=VVVV:DDDD, a line each; a copy of sysfs may lack any of them.
#pragma once

#include <cstddef>
#include <cstdint>

struct uevent_pci {
  // Where each field's line starts in the text; -1 where the text has no
  // usable line for it.
  static constexpr ptrdiff_t none = -1;
  ptrdiff_t driver_at = none, class_at = none, id_at = none;
  const char* driver = nullptr;  // into the text, driver_len bytes
  size_t driver_len = 0;
  uint32_t cls = 0;
  uint32_t vendor = 0, device = 0;
  int driver_lines = 0;  // lines that start DRIVER=, well formed or not
  // The PCI_SLOT_NAME lines' value, the function's own name, where there
  // are such lines and all say the same (into the text, slot_len bytes);
  // slot_lines: how many there are.
  const char* slot = nullptr;
  size_t slot_len = 0;
  int slot_lines = 0;
  // Whether the text is the kernel's uevent of a PCI function: one that
  // would name a bound driver.
  bool from_kernel() const { return class_at != none && id_at != none; }
};

// Parses text (len bytes, no terminator needed). A field whose line is
// malformed, or whose key comes on more than one line, is left out, so that
// its attribute file is read instead.
void parse_uevent_pci(const char* text, size_t len, uevent_pci* out);
