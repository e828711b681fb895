#include "tests/sysfs/sysfs_tree.h"

#include "tests/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

sysfs_tree::sysfs_tree(const char* base) {
  std::string tmpl = std::string(base) + "/glimmet-sysfs-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + std::string(base));
  root_ = tmpl;
  chmod(root_.c_str(), 0755);
  // Every kernel has its indexes, if only empty ones; bus pci's is there on
  // every kernel built with PCI, the only kind Debian has.
  dir("bus/pci/devices");
  dir("bus/pci/drivers");
  dir("class");
}

sysfs_tree::~sysfs_tree() {
  // Tests take permissions away and build trees deeper than a path can
  // name: chmod and rm walk them by folder, whatever the depth.
  run({"chmod", "-R", "u+rwx", root_}, base_env());
  run({"rm", "-rf", root_}, base_env());
}

void sysfs_tree::dir(const std::string& path) { fs::create_directories(root_ + "/" + path); }

void sysfs_tree::file(const std::string& path, const std::string& content) {
  std::string full = root_ + "/" + path;
  fs::create_directories(fs::path(full).parent_path());
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("cannot write " + full);
  close(fd);
}

void sysfs_tree::link(const std::string& path, const std::string& target) {
  std::string full = root_ + "/" + path;
  fs::create_directories(fs::path(full).parent_path());
  fs::remove(full);  // a device made again, as the kernel remakes its links
  fs::create_symlink(target, full);
}

void sysfs_tree::device(const std::string& path) { file(path + "/uevent", ""); }

std::string sysfs_tree::up(const std::string& path) {
  std::string up = "../";
  for (char c : path)
    if (c == '/') up += "../";
  return up;
}

namespace {
std::string last_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }
}  // namespace

// Link targets are relative, as the kernel makes them.
void sysfs_tree::bus_device(const std::string& path, const std::string& bus) {
  device(path);
  dir("bus/" + bus + "/drivers");  // every bus has one, if empty
  link(path + "/subsystem", up(path) + "bus/" + bus);
  link("bus/" + bus + "/devices/" + last_part(path), "../../../" + path);
}

void sysfs_tree::class_device(const std::string& path, const std::string& cls) {
  device(path);
  link(path + "/subsystem", up(path) + "class/" + cls);
  link("class/" + cls + "/" + last_part(path), "../../" + path);
}

void sysfs_tree::bind(const std::string& path, const std::string& bus, const std::string& driver) {
  link(path + "/driver", up(path) + "bus/" + bus + "/drivers/" + driver);
  link("bus/" + bus + "/drivers/" + driver + "/" + last_part(path), "../../../../" + path);
}

void sysfs_tree::of_node(const std::string& path, const std::string& node) {
  link(path + "/of_node", up(path) + node);
}

void sysfs_tree::pci(const std::string& path, unsigned cls, unsigned vendor, unsigned dev) {
  char buf[32];
  bus_device(path, "pci");
  snprintf(buf, sizeof buf, "0x%06x\n", cls);
  file(path + "/class", buf);
  snprintf(buf, sizeof buf, "0x%04x\n", vendor);
  file(path + "/vendor", buf);
  snprintf(buf, sizeof buf, "0x%04x\n", dev);
  file(path + "/device", buf);
}

void sysfs_tree::pci_uevent(const std::string& path, unsigned cls, unsigned vendor, unsigned dev,
                            const std::string& driver) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "PCI_CLASS=%X\nPCI_ID=%04X:%04X\nPCI_SUBSYS_ID=1AF4:1100\nPCI_SLOT_NAME=%s\n"
           "MODALIAS=pci:v%08Xd%08Xsv00001AF4sd00001100\n",
           cls, vendor, dev, last_part(path).c_str(), vendor, dev);
  file(path + "/uevent", (driver.empty() ? "" : "DRIVER=" + driver + "\n") + buf);
}
