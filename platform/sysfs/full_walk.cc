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
  bool in_class;        // a class device, or below one and no node
};

// Whether the subfolder sub of the open folder fd is a PCI function: named
// as one, and listed in bus pci's index (pci_names, sorted) or linked to
// bus pci as its subsystem; or, with uevent_will_do, holding a uevent file.
bool pci_function_at(int fd, const char* sub, const std::vector<std::string>& pci_names,
                     bool uevent_will_do) {
  unsigned bus, dev, func;
  if (!pci_function_name(sub, &bus, &dev, &func)) return false;
  if (std::binary_search(pci_names.begin(), pci_names.end(), sub)) return true;
  scoped_fd f(open_beneath(fd, sub, O_RDONLY | O_DIRECTORY));
  listing l;
  return f >= 0 && list(f, &l) &&
         ((uevent_will_do && l.uevent) ||
          (l.subsystem && names_pci_bus(link_target(f, "subsystem"))));
}

// Whether the folder fd, listed as l, holds a PCI function.
bool holds_pci_function(int fd, const listing& l, const std::vector<std::string>& pci_names,
                        bool uevent_will_do) {
  return std::any_of(l.dirs.begin(), l.dirs.end(), [&](const std::string& d) {
    return pci_function_at(fd, d.c_str(), pci_names, uevent_will_do);
  });
}

// What a listed folder at path is: no node, a device node, or a device
// half made or half gone, to be passed over with what is below it.
enum class found { none, node, gone };

// A PCI function by its name and its subsystem link, or by its name in bus
// pci's index (pci_names, sorted); a device where it holds a uevent file,
// is a PCI function, or is named as a PCI root bus with a function below
// it. A folder that its subsystem link puts in a class is none, nor is one
// below such a folder (above: whether the folder above is one or below one)
// but a bus device: *in_class. One named as a PCI function that holds a
// uevent file and no subsystem link is being added or removed: the kernel
// links a device to its subsystem before it makes any device below it.
found device(int fd, const listing& l, const std::string& path, const char* name,
             const std::vector<std::string>& pci_names, bool above, folder* f, bool* in_class) {
  unsigned bus, dev, func;
  bool fn_name = pci_function_name(name, &bus, &dev, &func);
  // Nothing in a function's or a root bus's folder: half made, or another
  // filesystem mounted over it, which hides what is there.
  if ((fn_name || pci_root_name(name)) && l.dirs.empty() && !l.uevent && !l.subsystem && !l.attrs && fsio_masked(fd, ""))
    return found::gone;
  std::string target =
      l.subsystem && (l.uevent || fn_name) ? link_target(fd, "subsystem") : std::string();
  subsystem is = subsystem_of(path.data() + 1, path.size() - 1, target.data(), target.size());
  *in_class = is == subsystem::cls || (above && is != subsystem::bus);
  bool pci = fn_name && (std::binary_search(pci_names.begin(), pci_names.end(), name) ||
                         names_pci_bus(target));
  if (fn_name && !pci && l.uevent && target.empty()) return found::gone;
  bool root_bus = !l.uevent && !pci && !*in_class && pci_root_name(name) &&
                  holds_pci_function(fd, l, pci_names, false);
  *f = folder{.fd = fd, .l = &l, .driver = l.driver, .pci = pci, .of_node = l.of_node};
  return !*in_class && (l.uevent || pci || root_bus) ? found::node : found::none;
}

}  // namespace

void sysfs_from_walk(snapshot* s, builder& b, int top, std::vector<std::string> dirs,
                     const std::vector<std::string>& pci_names) {
  tarnel_node* root = s->root();
  std::vector<frame> stack;
  stack.push_back({"/devices", std::move(dirs), 0, top, root, nullptr, false});
  // Where memory runs out halfway, the folders it holds open are closed,
  // but for top, the caller's.
  struct closer {
    std::vector<frame>& stack;
    ~closer() {
      for (size_t k = 1; k < stack.size(); ++k)
        if (stack[k].fd >= 0) close(stack[k].fd);
    }
  } open_frames{stack};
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
    scoped_fd fd(open_beneath(stack[at].fd, rel, O_RDONLY | O_DIRECTORY));
    if (fd < 0) continue;  // gone since it was listed, or not ours to read
    listing here;
    if (!list(fd, &here)) here.dirs.clear();
    tarnel_node* made = nullptr;
    folder fo;
    bool in_class;
    found is = device(fd, here, path, name.c_str(), pci_names, f.in_class, &fo, &in_class);
    if (is == found::gone ||
        (is == found::node && !(made = b.device(f.device, s->mem.str(path), fo))))
      continue;  // a PCI function half made or half gone, with what is below it
    if (here.dirs.empty() || !keep_open(stack.size())) fd.reset();
    tarnel_node* parent = f.device;
    stack.push_back(
        {std::move(path), std::move(here.dirs), 0, fd, made ? made : parent, made, in_class});
    fd.release();  // the frame's now
  }
}

bool pci_functions_below(int top, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (!pci_root_name(d.c_str())) continue;
    scoped_fd fd(open_beneath(top, d.c_str(), O_RDONLY | O_DIRECTORY));
    listing l;
    if (fd >= 0 && list(fd, &l) && holds_pci_function(fd, l, {}, true)) return true;
  }
  return false;
}
