// Any bytes as a PCI function's uevent file. Each field the reader reports
// is checked against the line it says it came from: that line starts where
// a line starts, holds that key, and its value, read again here another
// way, is what was reported; and no other line holds the key.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sysfs/uevent.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The line at `at` in text, without its newline; checks that it starts a line.
std::string line_at(const std::string& text, ptrdiff_t at) {
  check(at >= 0 && static_cast<size_t>(at) < text.size());
  check(at == 0 || text[static_cast<size_t>(at) - 1] == '\n');
  size_t eol = text.find('\n', static_cast<size_t>(at));
  return text.substr(static_cast<size_t>(at),
                     eol == std::string::npos ? std::string::npos : eol - static_cast<size_t>(at));
}

// How many lines start with key.
int lines_with(const std::string& text, const std::string& key) {
  int n = 0;
  for (size_t at = 0; at <= text.size();) {
    if (text.compare(at, key.size(), key) == 0) ++n;
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return n;
}

bool all_hex(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uevent_pci u;
  parse_uevent_pci(text.data(), text.size(), &u);
  if (u.driver_at != uevent_pci::none) {
    std::string line = line_at(text, u.driver_at);
    check(line.compare(0, 7, "DRIVER=") == 0 && lines_with(text, "DRIVER=") == 1);
    std::string name = line.substr(7);
    check(std::string(u.driver, u.driver_len) == name);
    check(u.driver == text.data() + u.driver_at + 7);
    check(!name.empty() && name.size() <= 255 && name.find('/') == std::string::npos &&
          name.find('\0') == std::string::npos && name != "." && name != "..");
  } else {
    check(!u.driver && u.driver_len == 0);
  }
  if (u.class_at != uevent_pci::none) {
    std::string line = line_at(text, u.class_at);
    check(line.compare(0, 10, "PCI_CLASS=") == 0 && lines_with(text, "PCI_CLASS=") == 1);
    std::string v = line.substr(10);
    check(all_hex(v) && v.size() <= 6 && strtoul(v.c_str(), nullptr, 16) == u.cls);
  } else {
    check(u.cls == 0);
  }
  if (u.id_at != uevent_pci::none) {
    std::string line = line_at(text, u.id_at);
    check(line.compare(0, 7, "PCI_ID=") == 0 && lines_with(text, "PCI_ID=") == 1);
    std::string v = line.substr(7);
    check(v.size() == 9 && v[4] == ':');
    std::string vendor = v.substr(0, 4), device = v.substr(5);
    check(all_hex(vendor) && all_hex(device));
    check(strtoul(vendor.c_str(), nullptr, 16) == u.vendor &&
          strtoul(device.c_str(), nullptr, 16) == u.device);
  } else {
    check(u.vendor == 0 && u.device == 0);
  }
  check(u.driver_lines == lines_with(text, "DRIVER="));
  check(u.from_kernel() == (u.class_at != uevent_pci::none && u.id_at != uevent_pci::none));
  return 0;
}
