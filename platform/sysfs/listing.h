// What one listing of a device's folder tells: its subfolders, and which of
// the files and links that make a device it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct listing {
  std::vector<std::string> dirs;  // sorted
  bool uevent = false;
  bool driver = false;
  bool subsystem = false;
  bool of_node = false;
  uint32_t attrs = 0;  // a bit per PCI attribute file present
};

// Lists the folder fd (which stays open); false when the listing breaks
// off.
bool list(int fd, listing* l);
