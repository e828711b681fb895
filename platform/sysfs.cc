// The device tree from sysfs.
//
// Every directory below devices/ that holds a uevent file is a device node,
// the child of the nearest device directory above it. The tree is read
// depth first with a stack of its own, siblings in byte order of their
// names, links never followed. Each directory is listed once; a device's
// attributes are read once, and only those that naming the node or the
// probe's own scan need are read up front; the rest wait for a fetch.
// What vanishes or cannot be read on the way is passed over.
#include "platform/sysfs.h"

#include <dirent.h>  // getdents64, DT_*
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/values.h"

namespace {

// Attribute files of a PCI function, and the properties they become.
enum attr : uint8_t {
  a_vendor,
  a_device,
  a_revision,
  a_class,
  a_subsystem_vendor,
  a_subsystem_device,
  a_max_link_speed,
  a_count
};
const char* const attr_files[a_count] = {"vendor",        "device",           "revision",
                                         "class",         "subsystem_vendor", "subsystem_device",
                                         "max_link_speed"};
const char* const attr_props[a_count] = {"vendor-id",  "device-id",           "revision-id",
                                         "class-code", "subsystem-vendor-id", "subsystem-id",
                                         nullptr};

// Firmware values are small; a larger one is not what the probe asks for.
constexpr size_t max_firmware_value = size_t{64} * 1024;

// What one listing of a directory found.
struct listing {
  std::vector<std::string> dirs;
  bool uevent = false;
  bool driver = false;
  bool subsystem = false;
  bool of_node = false;
  uint32_t attrs = 0;  // bit per attr file present
};

// Calls each(name, type) for every entry of the directory fd but . and ..,
// with the type found out where the listing does not give it. False when
// the listing breaks off. Does not close fd.
template <class F>
bool for_each_entry(int fd, F each) {
  alignas(8) thread_local char buf[32768];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<dirent64*>(buf + off);
      off += e->d_reclen;
      const char* name = e->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
      each(name, type);
    }
  }
}

// Lists the directory fd; false when the listing breaks off.
bool list(int fd, listing* l) {
  bool ok = for_each_entry(fd, [l](const char* name, unsigned char type) {
    if (type == DT_DIR) {
      l->dirs.emplace_back(name);
    } else if (type == DT_LNK) {
      if (strcmp(name, "driver") == 0)
        l->driver = true;
      else if (strcmp(name, "subsystem") == 0)
        l->subsystem = true;
      else if (strcmp(name, "of_node") == 0)
        l->of_node = true;
    } else if (type == DT_REG) {
      if (strcmp(name, "uevent") == 0) {
        l->uevent = true;
      } else {
        for (int a = 0; a < a_count; ++a)
          if (strcmp(name, attr_files[a]) == 0) l->attrs |= 1u << a;
      }
    }
  });
  std::sort(l->dirs.begin(), l->dirs.end());
  return ok;
}

// Reads at most cap bytes of the file name in dirfd; -1 when it cannot be
// read, cap when it holds cap bytes or more.
ssize_t read_bounded(int dirfd, const char* name, char* buf, size_t cap) {
  // Non-blocking, so that a FIFO in the tree cannot stall the snapshot.
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  // sysfs hands out an attribute whole, so a short read is the end of it;
  // that spares a second read of every attribute.
  size_t len = 0;
  while (len < cap) {
    size_t want = cap - len;
    ssize_t n = read(fd, buf + len, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    len += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  close(fd);
  return static_cast<ssize_t>(len);
}

bool read_hex(int dirfd, const char* name, uint32_t* value) {
  char buf[32];
  ssize_t n = read_bounded(dirfd, name, buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf &&
         parse_hex_attr(buf, static_cast<size_t>(n), value);
}

// The target of the link name in dirfd, or empty.
std::string link_target(int dirfd, const char* name) {
  char buf[PATH_MAX];
  ssize_t n = readlinkat(dirfd, name, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads width lower-case hex digits at s (width 0: four to eight of them).
bool hex_field(const char*& s, int width, unsigned* value) {
  int n = 0;
  unsigned v = 0;
  while (is_hex(s[n]) && (width ? n < width : n < 8)) {
    v = v << 4 | static_cast<unsigned>(s[n] <= '9' ? s[n] - '0' : s[n] - 'a' + 10);
    ++n;
  }
  if (width ? n != width : n < 4) return false;
  s += n;
  *value = v;
  return true;
}

// "DDDD:BB:DD.F", the name the kernel gives a PCI function.
bool pci_function_name(const char* s, unsigned* bus, unsigned* dev, unsigned* func) {
  unsigned domain;
  if (!hex_field(s, 0, &domain) || *s++ != ':' || !hex_field(s, 2, bus) || *s++ != ':' ||
      !hex_field(s, 2, dev) || *s++ != '.' || *s < '0' || *s > '7' || s[1] != '\0')
    return false;
  *func = static_cast<unsigned>(*s - '0');
  return *dev <= 0x1f;
}

// "pciDDDD:BB", the name of a PCI root bus.
bool pci_root_name(const char* s) {
  unsigned v;
  return strncmp(s, "pci", 3) == 0 && hex_field(s += 3, 0, &v) && *s++ == ':' &&
         hex_field(s, 2, &v) && *s == '\0';
}

// Whether a link target ends in the components bus/pci.
bool names_pci_bus(const std::string& target) {
  return target == "bus/pci" ||
         (target.size() > 8 && target.compare(target.size() - 8, 8, "/bus/pci") == 0);
}

// The firmware node that an of_node target, relative to the device's
// directory dir, names: a path below firmware/devicetree/base, or empty when
// it leads anywhere else.
std::string firmware_dir(const std::string& dir, const std::string& target) {
  if (target.empty() || target[0] == '/') return {};
  std::vector<std::string> parts;
  auto add = [&parts](const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string part = path.substr(start, end - start);
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
    return true;
  };
  if (!add(dir) || !add(target)) return {};
  if (parts.size() < 3 || parts[0] != "firmware" || parts[1] != "devicetree" || parts[2] != "base")
    return {};
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

class builder {
 public:
  builder(snapshot* s, int sys) : s_(s), sys_(sys) {}

  // A device node for the directory devpath ("/devices/..."), open as fd.
  tarnel_node* device(tarnel_node* parent, const std::string& devpath, int fd, const listing& l) {
    tarnel_node* n = s_->add_node(parent);
    n->path = s_->mem.str(devpath);
    n->name = strrchr(n->path, '/') + 1;
    if (l.driver) {
      std::string target = link_target(fd, "driver");
      size_t slash = target.rfind('/');
      std::string driver = slash == std::string::npos ? target : target.substr(slash + 1);
      if (!driver.empty()) n->driver = intern(driver);
    }
    unsigned bus, dev, func;
    if (pci_function_name(n->name, &bus, &dev, &func) && l.subsystem &&
        names_pci_bus(link_target(fd, "subsystem"))) {
      pci_function(n, fd, l, bus << 16 | dev << 11 | func << 8);
    } else if (pci_root_name(n->name)) {
      n->name = "pci";
      add_string("device_type", "pci");
      finish_props(n);
    }
    if (l.of_node) firmware(n, devpath.substr(1), link_target(fd, "of_node"));
    return n;
  }

 private:
  void pci_function(tarnel_node* n, int fd, const listing& l, uint32_t phys_hi) {
    n->nodeid = TARNEL_NODE_SELF_ID;
    uint32_t value[a_count] = {};
    bool have[a_count] = {};
    for (int a = 0; a < a_count; ++a) {
      if (!(l.attrs & 1u << a) || !attr_props[a]) continue;
      if (a == a_vendor || a == a_device || a == a_class) {
        // Needed to name the node, and asked for by every scan anyway.
        have[a] = read_hex(fd, attr_files[a], &value[a]);
        if (have[a]) add_int(attr_props[a], value[a]);
      } else {
        tarnel_prop p{};
        p.name = attr_props[a];
        p.type = TARNEL_PROP_TYPE_INT;
        p.kind = value_kind::lazy;
        props_.push_back(p);
      }
    }
    int32_t reg[5] = {static_cast<int32_t>(phys_hi), 0, 0, 0, 0};
    add_ints("reg", reg, 5);
    uint32_t cls = have[a_class] ? value[a_class] : 0;
    if (have[a_class] && cls >> 16 == 0x03) {
      n->name = "display";
    } else if (have[a_class] && cls >> 8 == 0x0604) {
      n->name = "pci";
      add_string("device_type", l.attrs & 1u << a_max_link_speed ? "pciex" : "pci");
    } else if (have[a_vendor] && have[a_device]) {
      char name[32];
      snprintf(name, sizeof name, "pci%x,%x", value[a_vendor], value[a_device]);
      n->name = intern(name);
    }
    finish_props(n);
  }

  void firmware(tarnel_node* n, const std::string& path, const std::string& target) {
    std::string dir = firmware_dir(path, target);
    if (dir.empty()) return;
    n->nodeid = TARNEL_NODE_FIRMWARE;
    n->firmware = s_->mem.str(dir);
    int fd = openat(sys_, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    // Only the names now: a value is read when it is asked for.
    std::vector<tarnel_prop> prom;
    for_each_entry(fd, [&](const char* name, unsigned char type) {
      if (type != DT_REG) return;
      tarnel_prop p{};
      p.node = n;
      p.name = s_->mem.str(name);
      p.kind = value_kind::lazy;
      prom.push_back(p);
    });
    close(fd);
    n->prom = s_->mem.copy(prom.data(), prom.size());
    n->nprom = static_cast<uint32_t>(prom.size());
  }

  void add_int(const char* name, uint32_t v) {
    int32_t value = static_cast<int32_t>(v);
    add_ints(name, &value, 1);
  }
  void add_ints(const char* name, const int32_t* v, size_t count) {
    tarnel_prop p{};
    p.name = name;
    p.type = TARNEL_PROP_TYPE_INT;
    p.kind = value_kind::ints;
    p.values = s_->mem.copy(v, count);
    p.count = static_cast<int32_t>(count);
    props_.push_back(p);
  }
  void add_string(const char* name, const char* value) {
    tarnel_prop p{};
    p.name = name;
    p.type = TARNEL_PROP_TYPE_STRING;
    p.kind = value_kind::strings;
    p.values = value;
    p.count = 1;
    props_.push_back(p);
  }
  void finish_props(tarnel_node* n) {
    for (auto& p : props_) p.node = n;
    n->props = s_->mem.copy(props_.data(), props_.size());
    n->nprops = static_cast<uint32_t>(props_.size());
    props_.clear();
  }

  // Driver names and PCI node names repeat across a machine: one copy each.
  const char* intern(const std::string& s) {
    auto it = names_.find(s);
    if (it != names_.end()) return it->second;
    const char* copy = s_->mem.str(s);
    names_.emplace(s, copy);
    return copy;
  }

  snapshot* s_;
  int sys_;
  std::vector<tarnel_prop> props_;
  std::unordered_map<std::string, const char*> names_;
};

// Reads a value left for its first fetch: an attribute of a PCI function,
// or a firmware property.
void load(snapshot& s, tarnel_prop& p) {
  tarnel_node* n = p.node;
  bool prom = &p >= n->prom && &p < n->prom + n->nprom;
  std::string dir = s.sysroot + (prom ? "/" + std::string(n->firmware) : std::string(n->path));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  p.count = -1;
  if (fd < 0) return;
  if (prom) {
    std::vector<char> buf(max_firmware_value + 1);
    ssize_t len = read_bounded(fd, p.name, buf.data(), buf.size());
    if (len >= 0 && static_cast<size_t>(len) <= max_firmware_value) {
      auto* raw = static_cast<raw_value*>(s.mem.alloc(sizeof(raw_value), alignof(raw_value)));
      raw->bytes = s.mem.copy(buf.data(), static_cast<size_t>(len));
      raw->cells = nullptr;
      p.kind = value_kind::raw;
      p.values = raw;
      p.count = static_cast<int32_t>(len);
    }
  } else {
    for (int a = 0; a < a_count; ++a) {
      uint32_t v;
      if (attr_props[a] && strcmp(p.name, attr_props[a]) == 0 && read_hex(fd, attr_files[a], &v)) {
        int32_t value = static_cast<int32_t>(v);
        p.kind = value_kind::ints;
        p.values = s.mem.copy(&value, 1);
        p.count = 1;
      }
    }
  }
  close(fd);
}

// The firmware tree is there to be read, or not there at all.
bool open_prom(snapshot& s) {
  std::string dir = s.sysroot + "/firmware/devicetree";
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  listing l;
  bool ok = list(fd, &l);
  close(fd);
  return ok;
}

// Directories stay open while their children are read, so that each child
// is opened by its own name alone; past this depth they are opened by path
// from the top instead, to keep within the limit on open files.
constexpr size_t open_depth = 64;

struct frame {
  std::string path;               // "/devices/...", below sysroot
  std::vector<std::string> dirs;  // its subdirectories, in order
  size_t next;
  int fd;               // the directory, or -1 when not kept open
  tarnel_node* device;  // nearest device at or above this directory
  tarnel_node* made;    // the device this directory is, if any
};

}  // namespace

snapshot* sysfs_snapshot(const char* sysroot) {
  int sys = open(sysroot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sys < 0) return nullptr;
  int top = openat(sys, "devices", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  listing l;
  if (top < 0 || !list(top, &l)) {
    if (top >= 0) close(top);
    close(sys);
    return nullptr;
  }
  auto* s = new snapshot;
  s->sysroot = sysroot;
  s->load = load;
  s->open_prom = open_prom;
  tarnel_node* root = s->add_node(nullptr);
  root->path = "/devices";
  root->name = "devices";
  builder b(s, sys);
  std::vector<frame> stack;
  stack.push_back({"/devices", std::move(l.dirs), 0, top, root, root});
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next == f.dirs.size()) {
      if (f.made) s->close(f.made);
      if (f.fd >= 0) close(f.fd);
      stack.pop_back();
      continue;
    }
    const std::string& name = f.dirs[f.next++];
    std::string path = f.path + "/" + name;
    tarnel_node* device = f.device;
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    int fd = f.fd >= 0 ? openat(f.fd, name.c_str(), flags) : openat(sys, path.c_str() + 1, flags);
    if (fd < 0) continue;  // gone since it was listed, or not ours to read
    listing here;
    if (!list(fd, &here)) here.dirs.clear();
    tarnel_node* made = here.uevent ? b.device(device, path, fd, here) : nullptr;
    if (here.dirs.empty() || stack.size() >= open_depth) {
      close(fd);
      fd = -1;
    }
    stack.push_back({std::move(path), std::move(here.dirs), 0, fd, made ? made : device, made});
  }
  close(sys);
  return s;
}
