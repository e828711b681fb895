#include "platform/sysfs/index_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "platform/sysfs/fsio.h"
#include "platform/sysfs/names.h"

struct bound_devices {
  // A device's driver by its name; 0 for one that more than one driver
  // folder held (it moved while they were listed: its link tells).
  std::unordered_map<std::string, uint16_t> by_name;
};

void read_links(int fd, const std::string& dir, std::span<const std::string> names, arena& mem,
                bool bindable, bool pci, std::vector<entry>* out, const bound_devices* bound) {
  char target[PATH_MAX];
  std::string path;
  for (const auto& name : names) {
    ssize_t n = read_link(fd, name.c_str(), target, sizeof target);
    if (n < 0) continue;
    // Gone, or leading elsewhere: passed over.
    if (!resolve_link(dir.data(), dir.size(), target, static_cast<size_t>(n), &path) ||
        !is_below(path, "devices"))
      continue;
    char* kept = static_cast<char*>(mem.alloc(path.size() + 2, 1));
    kept[0] = '/';
    memcpy(kept + 1, path.data(), path.size() + 1);
    uint16_t driver = 0;
    if (bound) {
      auto it = bound->by_name.find(name);
      driver = it == bound->by_name.end() ? 1 : it->second;
    }
    out->push_back({kept, static_cast<uint32_t>(path.size() + 1), bindable, pci, driver});
  }
}

void read_job(int sys, const link_job& j, size_t first, size_t last, arena& mem,
              std::vector<entry>* out) {
  scoped_fd fd(open_beneath(sys, j.dir.c_str(), O_PATH | O_DIRECTORY, true));
  if (fd < 0) return;
  read_links(fd, j.dir, std::span(j.names).subspan(first, last - first), mem, j.bindable, j.pci,
             out, j.bound.get());
}

namespace {

// Names of the entries of the folder fd of the given type; false when the
// listing breaks off or holds an entry of the type refused. *seen: how many
// of either type it holds.
bool names_of(int fd, unsigned char type, unsigned char refused, std::vector<std::string>* out,
              size_t* seen = nullptr) {
  bool bad = false;
  size_t n = 0;
  bool ok = for_each_entry(fd, [&](const char* name, unsigned char t) {
    if (t == type) out->emplace_back(name), ++n;
    if (t == refused) bad = true, ++n;
  });
  if (seen) *seen = n;
  return ok && !bad;
}

class collector {
 public:
  collector(int sys, arena& mem, std::vector<entry>* entries, std::vector<link_job>* later)
      : sys_(sys), mem_(mem), entries_(entries), later_(later) {}

  // Every link of the index folder dir (relative to the root) that leads
  // below devices/, unless hand_over(dir, names, bindable) takes them over.
  // Where there are any, drivers(n, &bindable, &b) first tells whether the
  // n devices may be bound to a driver, and whether b tells their drivers.
  // False, having added none, when it cannot be read or holds a folder
  // where the links should be. *seen: how many links and folders it holds.
  template <class F, class D>
  bool index(const std::string& dir, bool pci, F hand_over, D drivers, size_t* seen) {
    // A mask over an index leaves it empty, or shows another in its place.
    if (fsio_mask_at(dir.c_str())) return false;
    scoped_fd fd(open_beneath(sys_, dir.c_str(), O_RDONLY | O_DIRECTORY, true));
    if (fd < 0) return false;
    std::vector<std::string> links;
    bool ok = names_of(fd, DT_LNK, DT_DIR, &links, seen);
    // Bus pci's lists only names of PCI functions: any other name is of
    // another index shown in its place (bus/virtio/devices bound over it).
    unsigned bus, dev, func;
    if (pci && std::any_of(links.begin(), links.end(), [&](const std::string& l) {
          return !pci_function_name(l.c_str(), &bus, &dev, &func);
        }))
      return false;
    if (ok && !links.empty()) {
      bound_devices b;
      bool bindable = false;
      bool told = drivers(links.size(), &bindable, &b);
      if (leave_) {
        later_->push_back({dir, std::move(links), bindable, pci,
                           told ? std::make_shared<bound_devices>(std::move(b)) : nullptr});
      } else if (hand_over(dir, links, bindable)) {
        // The indexes after it are left to both threads.
        leave_ = later_ != nullptr;
      } else {
        read_links(fd, dir, links, mem_, bindable, pci, entries_, told ? &b : nullptr);
      }
    }
    return ok;
  }
  // The devices that the driver folders bus/BUS/drivers/D hold, for the
  // named drivers, into b; false where one cannot be read (any device may
  // be bound to it) or there are more drivers than an entry can tell.
  bool bound(const std::string& bus, const std::vector<std::string>& names,
             std::vector<const char*>* drivers, bound_devices* b) {
    if (drivers->size() + names.size() > UINT16_MAX) return false;
    std::string dir = "bus/" + bus + "/drivers/";
    size_t base = dir.size();
    for (const auto& name : names) {
      dir.resize(base);
      dir += name;
      if (fsio_mask_at(dir.c_str())) return false;
      scoped_fd fd(open_beneath(sys_, dir.c_str(), O_RDONLY | O_DIRECTORY));
      if (fd < 0) {
        // A driver going away as it is read holds no devices.
        if (errno == ENOENT) continue;
        return false;
      }
      auto index = static_cast<uint16_t>(drivers->size());
      const char* driver = nullptr;
      bool ok = for_each_entry(fd, [&](const char* dev, unsigned char type) {
        // Besides its devices a driver's folder holds a link to its module:
        // a device of that name has its own link read.
        if (type != DT_LNK) return;
        uint16_t is = strcmp(dev, "module") == 0 ? 0 : index;
        if (!driver && is) driver = mem_.str(name);
        auto [it, added] = b->by_name.emplace(dev, is);
        if (!added) it->second = 0;
      });
      fd.reset();
      if (!ok) return false;
      if (driver) drivers->push_back(driver);
    }
    return true;
  }

  // How many subfolders dir (relative to the root) holds, where one look
  // tells: on the kernel's own sysfs, whose folders have no size and, as is
  // the custom, a link for themselves, their name and each subfolder's
  // "..". Elsewhere false, as other filesystems keep other counts: it is to
  // be listed.
  bool counted(const char* dir, size_t* n) {
    struct stat st;
    if (!fsio_current_tree().kernels_own || fsio_mask_at(dir) || !stat_beneath(sys_, dir, &st) ||
        !S_ISDIR(st.st_mode) || st.st_size != 0 || st.st_nlink < 2)
      return false;
    *n = st.st_nlink - 2;
    return true;
  }

  // The subfolders of dir (relative to the root); false when it cannot be
  // read. index: dir is where the indexes are.
  bool folders(const char* dir, std::vector<std::string>* out, bool index = false) {
    if (fsio_mask_at(dir)) return false;
    scoped_fd fd(open_beneath(sys_, dir, O_RDONLY | O_DIRECTORY, index));
    if (fd < 0) return false;
    bool ok = names_of(fd, DT_DIR, DT_UNKNOWN, out);
    // An empty folder of another filesystem than the tree's is a mask over
    // what it held.
    if (ok && out->empty() && !index) fsio_masked(fd, "");
    return ok;
  }

 private:
  int sys_;
  arena& mem_;
  std::vector<entry>* entries_;
  std::vector<link_job>* later_;
  bool leave_ = false;  // links to later_, once bus pci's are handed over
};

}  // namespace

bool path_less(const entry& a, const entry& b) {
  size_t n = std::min(a.len, b.len);
  size_t i = 0;
  // Paths share long beginnings: eight bytes at a time over those.
  for (uint64_t x, y; i + 8 <= n; i += 8) {
    memcpy(&x, a.path + i, 8);
    memcpy(&y, b.path + i, 8);
    if (x != y) break;
  }
  while (i < n && a.path[i] == b.path[i]) ++i;
  if (i == n) return a.len < b.len;
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
  return key(a.path[i]) < key(b.path[i]);
}

// Each bus's index counts on its own: one that cannot be read, or that holds
// folders where its links should be, is set aside, and the others are used;
// one that is empty tells nothing of the layout. Bus pci's is the exception:
// without it PCI functions could be left out, so the full walk is taken.
// What class/ and block/ list are the devices that userland opens, each
// below the bus device that provides it: nothing of theirs is a node.
bool read_indexes(int sys, arena& mem, const pci_hand_over& hand_over, std::vector<entry>* out,
                  size_t* pci_listed, std::vector<const char*>* drivers,
                  std::vector<link_job>* later, bool pci_alone) {
  collector c(sys, mem, out, later);
  drivers->assign({nullptr, ""});
  size_t used = 0;
  *pci_listed = 0;
  std::vector<std::string> buses;
  if (!c.folders("bus", &buses, true)) return false;
  // Bus pci first, so that its functions can be read while the rest is.
  auto pci = std::stable_partition(buses.begin(), buses.end(),
                                   [](const std::string& b) { return b == "pci"; });
  if (pci == buses.begin()) return false;
  for (const auto& bus : buses) {
    // A bus going away as it is read (its module unloaded) holds no
    // devices, as one without a devices folder does.
    std::string dir = "bus/" + bus + "/devices";
    // No device of a bus without drivers can be bound to one: its
    // devices' folders need not be looked into for a driver link. Where
    // the drivers cannot be listed, any device may be bound. Asked only
    // of a bus with devices.
    auto drivers_of = [&](size_t devices, bool* bindable, bound_devices* b) {
      // A driver's folder costs an open, two listings and a close; a
      // device's driver link a readlink, and the open and close of its
      // folder, which nothing else may need. A PCI function's driver is
      // read with its facts: its uevent's DRIVER= line, which the kernel
      // writes while one is bound and only then; its link only where the
      // uevent does not tell, which is absence where none is bound. So
      // bus pci's drivers are not looked at.
      if (bus == "pci") {
        *bindable = true;
        return false;
      }
      auto worth_reading = [&](size_t count) { return count && count * 4 < devices * 3; };
      std::string where = "bus/" + bus + "/drivers";
      size_t n;
      if (c.counted(where.c_str(), &n) && !worth_reading(n)) {
        *bindable = n > 0;
        return false;
      }
      std::vector<std::string> names;
      bool listed = c.folders(where.c_str(), &names);
      *bindable = !listed || !names.empty();
      return listed && worth_reading(names.size()) && c.bound(bus, names, drivers, b);
    };
    size_t seen = 0;
    bool ok = c.index(
        dir, bus == "pci",
        [&](const std::string& d, std::vector<std::string>& links, bool bindable) {
          return bus == "pci" && hand_over(d, links, bindable);
        },
        drivers_of, &seen);
    if (bus == "pci") {
      if (!ok) return false;
      *pci_listed = seen;
    }
    used += ok && seen;
    if (pci_alone && bus == "pci" && seen) break;
  }
  return used > 0;
}
