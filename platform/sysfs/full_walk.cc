// Every folder below devices/, listed once each, depth first with a stack of
// its own.
#include "platform/sysfs/full_walk.h"

#include <fcntl.h>
#include <unistd.h>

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

// What a listed folder says of itself; its subsystem link is read only for a
// folder named as a PCI function.
folder listed(int fd, const listing& l, const std::string& name) {
  unsigned bus, dev, func;
  bool pci = l.subsystem && pci_function_name(name.c_str(), &bus, &dev, &func) &&
             names_pci_bus(link_target(fd, "subsystem"));
  return folder{fd, &l, l.driver, pci, l.of_node};
}

}  // namespace

void sysfs_from_walk(snapshot* s, sysfs_source* src, int top, std::vector<std::string> dirs) {
  builder b(s, src);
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
    tarnel_node* device = f.device;
    // From the nearest folder above that is still open.
    size_t at = stack.size() - 1;
    while (stack[at].fd < 0) --at;
    const char* rel = path.c_str() + stack[at].path.size() + 1;
    int fd = open_beneath(stack[at].fd, rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;  // gone since it was listed, or not ours to read
    listing here;
    if (!list(fd, &here)) here.dirs.clear();
    tarnel_node* made = nullptr;
    if (here.uevent) {
      const char* kept = s->mem.str(path);
      made = b.device(device, kept, listed(fd, here, name));
    }
    if (here.dirs.empty() || !keep_open(stack.size())) {
      close(fd);
      fd = -1;
    }
    stack.push_back({std::move(path), std::move(here.dirs), 0, fd, made ? made : device, made});
  }
}
