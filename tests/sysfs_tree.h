// Builds a sysfs-like tree in a temporary folder, for tests and benchmarks.
#pragma once

#include <string>

class sysfs_tree {
 public:
  // An empty folder below base, readable by every user.
  explicit sysfs_tree(const char* base = "/tmp");
  ~sysfs_tree();
  sysfs_tree(const sysfs_tree&) = delete;
  sysfs_tree& operator=(const sysfs_tree&) = delete;

  const std::string& root() const { return root_; }

  // Paths are below root(); parents are made as needed.
  void dir(const std::string& path);
  void file(const std::string& path, const std::string& content);
  void link(const std::string& path, const std::string& target);

  // A device directory: one that holds a uevent file.
  void device(const std::string& path);
  // A PCI function: a device with the subsystem link and the attributes
  // class, vendor, device (hex, as the kernel writes them).
  void pci(const std::string& path, unsigned cls, unsigned vendor, unsigned device);

 private:
  std::string root_;
};
