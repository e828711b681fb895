// Builds a sysfs-like tree in a temporary folder, for tests and benchmarks.
#pragma once

#include <string>

class sysfs_tree {
 public:
  // A folder below base, readable by every user, with the index folders bus
  // (holding bus pci's, empty) and class, empty.
  explicit sysfs_tree(const char* base = "/tmp");
  ~sysfs_tree();
  sysfs_tree(const sysfs_tree&) = delete;
  sysfs_tree& operator=(const sysfs_tree&) = delete;

  const std::string& root() const { return root_; }

  // Paths are below root(); parents are made as needed.
  void dir(const std::string& path);
  void file(const std::string& path, const std::string& content);
  void link(const std::string& path, const std::string& target);

  // A device directory: one that holds a uevent file, and that no bus or
  // class lists (as the kernel has PCI root buses and /devices/platform).
  void device(const std::string& path);
  // A device on a bus, with the links the kernel makes for one: its
  // subsystem link, and bus/BUS/devices/NAME leading to it.
  void bus_device(const std::string& path, const std::string& bus);
  // A device of a class: its subsystem link, and class/CLASS/NAME.
  void class_device(const std::string& path, const std::string& cls);
  // Binds a bus device to a driver: its driver link, and
  // bus/BUS/drivers/DRIVER/NAME.
  void bind(const std::string& path, const std::string& bus, const std::string& driver);
  // A PCI function: a device on bus pci with the attributes class, vendor
  // and device (hex, as the kernel writes them).
  void pci(const std::string& path, unsigned cls, unsigned vendor, unsigned device);
  // The uevent file the kernel writes for a PCI function, with its driver
  // where one is given.
  void pci_uevent(const std::string& path, unsigned cls, unsigned vendor, unsigned device,
                  const std::string& driver = "");
  // The device's of_node link to the firmware node at node (below root()).
  void of_node(const std::string& path, const std::string& node);

  // The relative way up from the folder path to root(): "../" per part.
  static std::string up(const std::string& path);

 private:
  std::string root_;
};
