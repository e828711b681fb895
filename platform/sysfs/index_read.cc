#include "platform/sysfs/index_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/sysfs/fsio.h"
#include "platform/sysfs/names.h"

void read_links(int fd, const std::string& dir, const std::vector<std::string>& names, arena& mem,
                bool bindable, bool pci, std::vector<entry>* out) {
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
    out->push_back({kept, static_cast<uint32_t>(path.size() + 1), bindable, pci});
  }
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
  collector(int sys, arena& mem, std::vector<entry>* entries)
      : sys_(sys), mem_(mem), entries_(entries) {}

  // Every link of the index folder dir (relative to the root) that leads
  // below devices/, unless hand_over(dir, names) takes them over. False,
  // having added none, when it cannot be read or holds a folder where the
  // links should be. *seen: how many links and folders it holds.
  template <class F>
  bool index(const std::string& dir, bool bindable, bool pci, F hand_over, size_t* seen) {
    int fd = open_beneath(sys_, dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    std::vector<std::string> links;
    bool ok = names_of(fd, DT_LNK, DT_DIR, &links, seen);
    if (ok && !hand_over(dir, links)) read_links(fd, dir, links, mem_, bindable, pci, entries_);
    close(fd);
    return ok;
  }
  bool index(const std::string& dir, bool bindable, bool pci, size_t* seen) {
    return index(
        dir, bindable, pci, [](const std::string&, std::vector<std::string>&) { return false; },
        seen);
  }

  // The subfolders of dir (relative to the root); false when it cannot be
  // read.
  bool folders(const char* dir, std::vector<std::string>* out) {
    int fd = open_beneath(sys_, dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool ok = names_of(fd, DT_DIR, DT_UNKNOWN, out);
    close(fd);
    return ok;
  }

 private:
  int sys_;
  arena& mem_;
  std::vector<entry>* entries_;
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

// Each index counts on its own: one that cannot be read, or that holds
// folders where its links should be, is set aside, and the others are used.
// One that is empty tells nothing of the layout.
bool read_indexes(int sys, arena& mem, const pci_hand_over& hand_over, std::vector<entry>* out,
                  size_t* pci_listed) {
  collector c(sys, mem, out);
  size_t used = 0;
  *pci_listed = 0;
  std::vector<std::string> buses, classes;
  if (c.folders("bus", &buses)) {
    // Bus pci first, so that its functions can be read while the rest is.
    std::stable_partition(buses.begin(), buses.end(),
                          [](const std::string& b) { return b == "pci"; });
    for (const auto& bus : buses) {
      std::string dir = "bus/" + bus + "/devices";
      struct stat st;
      // A bus going away as it is read (its module unloaded) holds no
      // devices.
      if (!stat_beneath(sys, dir.c_str(), &st) && errno == ENOENT) continue;
      // No device of a bus without drivers can be bound to one: its
      // devices' folders need not be looked into for a driver link. Where
      // the drivers cannot be listed, any device may be bound.
      std::vector<std::string> drivers;
      bool bindable = !c.folders(("bus/" + bus + "/drivers").c_str(), &drivers) || !drivers.empty();
      size_t seen = 0;
      bool ok = bus == "pci" ? c.index(
                                   dir, bindable, true,
                                   [&](const std::string& d, std::vector<std::string>& names) {
                                     return hand_over(d, names, bindable);
                                   },
                                   &seen)
                             : c.index(dir, bindable, false, &seen);
      if (bus == "pci") *pci_listed = seen;
      used += ok && seen;
    }
  }
  bool block_class = false;
  if (c.folders("class", &classes)) {
    for (const auto& cls : classes) {
      size_t seen = 0;
      bool ok = c.index("class/" + cls, false, false, &seen);
      used += ok && seen;
      block_class |= ok && cls == "block";
    }
  }
  // The block index lists again what the block class does, where there is
  // one.
  struct stat st;
  size_t seen = 0;
  if (!block_class && stat_beneath(sys, "block", &st))
    used += c.index("block", false, false, &seen) && seen;
  return used > 0;
}
