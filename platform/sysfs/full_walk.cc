// Every folder below devices/, listed once each, depth first with a stack of
// its own.
#include "platform/sysfs/full_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/sysfs/builder.h"
#include "platform/sysfs/fsio.h"
#include "platform/sysfs/names.h"

namespace {

struct frame {
  std::string path;               // "/devices/...", below the sysfs root
  std::vector<std::string> dirs;  // its subfolders, in order
  size_t next;
  int fd;               // the folder, or -1 when not kept open
  tarnel_node* device;  // nearest device at or above this folder
  tarnel_node* made;    // the device this folder is, if any
};

// What a listed folder is. A PCI function by its name and its subsystem
// link, or by its name in bus pci's index (pci_names, sorted); a device
// where it holds a uevent file, is a PCI function, or is named as a PCI root
// bus with a function below it. The subsystem link is read only for a
// folder named as a function.
bool device(int fd, const listing& l, const std::string& name,
            const std::vector<std::string>& pci_names, folder* f) {
  unsigned bus, dev, func;
  bool fn_name = pci_function_name(name.c_str(), &bus, &dev, &func);
  bool pci = fn_name && (std::binary_search(pci_names.begin(), pci_names.end(), name) ||
                         (l.subsystem && names_pci_bus(link_target(fd, "subsystem"))));
  bool root_bus = pci_root_name(name.c_str()) &&
                  std::any_of(l.dirs.begin(), l.dirs.end(), [&](const std::string& d) {
                    return pci_function_name(d.c_str(), &bus, &dev, &func);
                  });
  *f = folder{fd, &l, l.driver, pci, l.of_node};
  return l.uevent || pci || root_bus;
}

}  // namespace

void sysfs_from_walk(snapshot* s, builder& b, int top, std::vector<std::string> dirs,
                     const std::vector<std::string>& pci_names) {
  tarnel_node* root = s->root();
  std::vector<frame> stack;
  stack.push_back({"/devices", std::move(dirs), 0, top, root, nullptr});
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next == f.dirs.size()) {
      if (f.made) s->close(f.made);
      if (f.fd >= 0 && stack.size() > 1) close(f.fd);
      stack.pop_back();
      continue;
    }
    const std::string& name = f.dirs[f.next++];
    std::string path = f.path + "/" + name;
    // From the nearest folder above that is still open.
    size_t at = stack.size() - 1;
    while (stack[at].fd < 0) --at;
    const char* rel = path.c_str() + stack[at].path.size() + 1;
    int fd = open_beneath(stack[at].fd, rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;  // gone since it was listed, or not ours to read
    listing here;
    if (!list(fd, &here)) here.dirs.clear();
    tarnel_node* made = nullptr;
    folder fo;
    if (device(fd, here, name, pci_names, &fo)) made = b.device(f.device, s->mem.str(path), fo);
    if (here.dirs.empty() || !keep_open(stack.size())) {
      close(fd);
      fd = -1;
    }
    tarnel_node* parent = f.device;
    stack.push_back({std::move(path), std::move(here.dirs), 0, fd, made ? made : parent, made});
  }
}
