// Every folder below devices/, listed once each, depth first with a stack of
// its own.
#include "platform/sysfs/full_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/sysfs/builder.h"
#include "platform/sysfs/classify.h"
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

// Whether the name, a PCI function's, is in bus pci's index (pci_names,
// sorted).
bool listed(const char* name, const std::vector<std::string>& pci_names) {
  unsigned bus, dev, func;
  return pci_function_name(name, &bus, &dev, &func) &&
         std::binary_search(pci_names.begin(), pci_names.end(), name);
}

// What the subsystem link of the open folder fd, at path below the root
// (where known), says of it, into f.
void subsystem_at(int fd, const std::string& path, folder_facts* f) {
  std::string target = link_target(fd, "subsystem");
  f->linked = !target.empty();
  f->to_pci = names_pci_bus(target);
  if (!path.empty())
    f->where = subsystem_of(path.data() + 1, path.size() - 1, target.data(), target.size());
}

// Whether the subfolder sub of the open folder fd is a PCI function, or,
// with half_made, one being added or removed.
bool pci_function_at(int fd, const char* sub, const std::vector<std::string>& pci_names,
                     bool half_made) {
  unsigned bus, dev, func;
  if (!pci_function_name(sub, &bus, &dev, &func)) return false;
  if (listed(sub, pci_names)) return true;
  scoped_fd f(open_beneath(fd, sub, O_RDONLY | O_DIRECTORY));
  listing l;
  if (f < 0 || !list(f, &l)) return false;
  folder_facts facts{.name = sub, .uevent = l.uevent};
  if (l.subsystem) subsystem_at(f, "", &facts);
  folder_kind k = classify(facts);
  return k == folder_kind::pci_function || (half_made && k == folder_kind::half_made);
}

// Whether the folder fd, listed as l, holds a PCI function.
bool holds_pci_function(int fd, const listing& l, const std::vector<std::string>& pci_names,
                        bool half_made) {
  return std::any_of(l.dirs.begin(), l.dirs.end(), [&](const std::string& d) {
    return pci_function_at(fd, d.c_str(), pci_names, half_made);
  });
}

// What a listed folder at path is: no node, a device node, or a device
// half made or half gone, to be passed over with what is below it.
enum class found { none, node, gone };

// What the folder is (classify.h), from its listing l, its subsystem link
// and bus pci's index (pci_names, sorted); above: whether the folder above
// is a class device or below one and no node. *in_cls: whether this one is.
found device(int fd, const listing& l, const std::string& path, const char* name,
             const std::vector<std::string>& pci_names, bool above, folder* fo, bool* in_cls) {
  unsigned bus, dev, func;
  bool fn_name = pci_function_name(name, &bus, &dev, &func);
  // Nothing in a function's or a root bus's folder: half made, or another
  // filesystem mounted over it, which hides what is there.
  if ((fn_name || pci_root_name(name)) && l.dirs.empty() && !l.uevent && !l.subsystem && !l.attrs &&
      fsio_masked(fd, ""))
    return found::gone;
  folder_facts f{.name = name, .uevent = l.uevent, .above_in_class = above};
  f.listed = f.listed_pci = listed(name, pci_names);
  if (l.subsystem && subsystem_tells(name, l.uevent)) subsystem_at(fd, path, &f);
  folder_kind k = classify(f);
  // Only a root bus without its uevent file needs a look below it.
  if (k == folder_kind::plain && !l.uevent && pci_root_name(name)) {
    f.pci_below = holds_pci_function(fd, l, pci_names, false);
    k = classify(f);
  }
  *in_cls = in_class(f, k);
  bool pci = k == folder_kind::pci_function;
  *fo = folder{.fd = fd, .l = &l, .driver = l.driver, .pci = pci, .of_node = l.of_node};
  if (k == folder_kind::half_made) return found::gone;
  return is_node(k) ? found::node : found::none;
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

bool devices_folder::list_once() {
  if (!listed) listed = list(fd, &l);
  return listed;
}

bool pci_functions_below(devices_folder& top) {
  if (!top.list_once()) return false;
  for (const auto& d : top.l.dirs) {
    if (!pci_root_name(d.c_str())) continue;
    scoped_fd fd(open_beneath(top.fd, d.c_str(), O_RDONLY | O_DIRECTORY));
    listing l;
    if (fd >= 0 && list(fd, &l) && holds_pci_function(fd, l, {}, true)) return true;
  }
  return false;
}
