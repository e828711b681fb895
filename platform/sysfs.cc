// The device tree from sysfs.
//
// Every device is a node, the child of the nearest device folder above it,
// siblings in byte order of their names, links never followed. The devices
// are those the kernel's own indexes list, and the folders on the way to
// them that hold a uevent file (sysfs_index.cc); where the indexes cannot be
// read, every folder below devices/ that holds one (sysfs_walk.cc). A
// device's attributes are read once, and only those that naming the node or
// the probe's own scan need are read up front; the rest wait for a fetch.
// What vanishes or cannot be read on the way is passed over.
#include "platform/sysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/fsio.h"
#include "platform/sysfs_build.h"
#include "platform/sysfs_names.h"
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

const char* const firmware_base = "firmware/devicetree/base";

// Where a lazy property's value is.
struct pending {
  const char* dir;  // relative to the sysfs root
  const char* file;
  bool firmware;  // raw bytes read to the end, else a hex attribute
};

bool read_hex(int dirfd, const char* name, uint32_t* value) {
  char buf[32];
  ssize_t n = read_text(dirfd, name, buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf &&
         parse_hex_attr(buf, static_cast<size_t>(n), value);
}

// Whether the folder holds the attribute a, which is at path below f.fd:
// as its listing says, or asked.
bool has_file(const folder& f, attr a, const char* path) {
  if (f.l) return f.l->attrs & 1u << a;
  struct stat st;
  return fstatat(f.fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The target of one of the folder's links: looked for where the listing has
// it, or where the folder was not listed and is open.
std::string folder_link(const folder& f, bool listed, const char* name) {
  return (f.l ? listed : f.fd >= 0) ? link_target(f.fd, name) : std::string();
}

}  // namespace

sysfs_source::~sysfs_source() { close(sys_); }

tarnel_prop sysfs_source::later(const char* name, const char* dir, const char* file,
                                bool firmware) {
  auto* p = static_cast<pending*>(mem_.alloc(sizeof(pending), alignof(pending)));
  *p = pending{dir, file, firmware};
  tarnel_prop prop{};
  prop.name = name;
  prop.kind = value_kind::lazy;
  prop.values = p;
  return prop;
}

void sysfs_source::load(tarnel_prop& prop) {
  const auto* p = static_cast<const pending*>(prop.values);
  snapshot& s = *prop.node->snap;
  prop.kind = value_kind::none;
  prop.values = nullptr;
  prop.count = -1;
  int fd = open_beneath(sys_, p->dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  if (p->firmware) {
    std::string bytes;
    if (read_whole(fd, p->file, max_firmware_value, &bytes)) {
      auto* raw = static_cast<raw_value*>(s.mem.alloc(sizeof(raw_value), alignof(raw_value)));
      raw->bytes = s.mem.copy(bytes.data(), bytes.size());
      raw->cells = nullptr;
      prop.kind = value_kind::raw;
      prop.values = raw;
      prop.count = static_cast<int32_t>(bytes.size());
    }
  } else {
    uint32_t v;
    if (read_hex(fd, p->file, &v)) {
      int32_t value = static_cast<int32_t>(v);
      prop.kind = value_kind::ints;
      prop.values = s.mem.copy(&value, 1);
      prop.count = 1;
    }
  }
  close(fd);
}

// The firmware tree is there to be read, or not there at all.
bool sysfs_source::open_prom() {
  int fd = open_beneath(sys_, "firmware/devicetree", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno == ENOENT;
  listing l;
  bool ok = list(fd, &l);
  close(fd);
  return ok;
}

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

builder::builder(snapshot* s, sysfs_source* src) : s_(s), src_(src) {
  struct stat st;
  firmware_tree_ = fstatat(src->sys(), "firmware/devicetree", &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// The driver's name: the last part of the target of a driver link.
std::string driver_name(const std::string& target) {
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

void read_pci(const folder& f, pci_read* r, const char* sub) {
  // A file of the function's folder: sub/file where it is the subfolder
  // sub of f.
  char name[NAME_MAX + 32];
  auto file = [&name, sub](const char* f_name) {
    if (!sub) return f_name;
    snprintf(name, sizeof name, "%s/%s", sub, f_name);
    return static_cast<const char*>(name);
  };
  // Where the folder was not listed, a missing file is found out by the
  // read.
  auto hex = [&](attr a, uint32_t* v) {
    const char* path = file(attr_files[a]);
    return (!f.l || has_file(f, a, path)) && read_hex(f.fd, path, v);
  };
  r->have_vendor = hex(a_vendor, &r->vendor);
  r->have_device = hex(a_device, &r->device);
  r->have_class = hex(a_class, &r->cls);
  r->max_link_speed = r->have_class && r->cls >> 8 == 0x0604 &&
                      has_file(f, a_max_link_speed, file(attr_files[a_max_link_speed]));
  struct stat st;
  // The reads above went through sub with no link resolved; where none
  // could be made, whether sub is still there is asked.
  r->there = !sub || r->have_vendor || r->have_device || r->have_class ||
             (fstatat(f.fd, sub, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode));
  if (r->there && (f.l ? f.l->driver : f.bindable))
    r->driver = driver_name(link_target(f.fd, file("driver")));
}

tarnel_node* builder::device(tarnel_node* parent, const char* path, const folder& f,
                             const pci_read* ahead) {
  tarnel_node* n = s_->add_node(parent);
  n->path = path;
  n->name = strrchr(path, '/') + 1;
  unsigned bus, dev, func;
  bool fn_name = pci_function_name(n->name, &bus, &dev, &func);
  pci_read here;
  if (!ahead && fn_name && f.fd >= 0 &&
      (f.l ? f.l->subsystem && names_pci_bus(link_target(f.fd, "subsystem")) : f.on_pci_bus)) {
    read_pci(f, &here);
    ahead = &here;
  }
  // Only a device on a bus binds a driver; a PCI function's was read with
  // it.
  std::string target = ahead                                           ? ahead->driver
                       : (f.l ? f.l->driver : f.bindable && f.fd >= 0) ? link_target(f.fd, "driver")
                                                                       : std::string();
  if (!target.empty()) {
    std::string driver = driver_name(target);
    if (!driver.empty()) n->driver = intern(driver);
  }
  if (ahead && fn_name) {
    pci_function(n, *ahead, bus << 16 | dev << 11 | func << 8);
  } else if (pci_root_name(n->name)) {
    n->name = "pci";
    add_string("device_type", "pci");
    finish_props(n);
  }
  if (firmware_tree_ && f.fd >= 0) {
    std::string of_node = folder_link(f, f.l && f.l->of_node, "of_node");
    if (!of_node.empty()) {
      std::string dir = resolve_link(path + 1, strlen(path + 1), of_node);
      if (dir == firmware_base || is_below(dir, firmware_base)) firmware(n, dir);
    }
  }
  return n;
}

void builder::pci_function(tarnel_node* n, const pci_read& r, uint32_t phys_hi) {
  n->nodeid = TARNEL_NODE_SELF_ID;
  // The kernel gives every function these: whether a copy of sysfs has them
  // too is found out when they are first fetched.
  auto later = [this, n](attr a) {
    tarnel_prop p = src_->later(attr_props[a], n->path + 1, attr_files[a], false);
    p.type = TARNEL_PROP_TYPE_INT;
    props_.push_back(p);
  };
  if (r.have_vendor) add_int(attr_props[a_vendor], r.vendor);
  if (r.have_device) add_int(attr_props[a_device], r.device);
  later(a_revision);
  if (r.have_class) add_int(attr_props[a_class], r.cls);
  later(a_subsystem_vendor);
  later(a_subsystem_device);
  int32_t reg[5] = {static_cast<int32_t>(phys_hi), 0, 0, 0, 0};
  add_ints("reg", reg, 5);
  if (r.have_class && r.cls >> 16 == 0x03) {
    n->name = "display";
  } else if (r.have_class && r.cls >> 8 == 0x0604) {
    n->name = "pci";
    add_string("device_type", r.max_link_speed ? "pciex" : "pci");
  } else if (r.have_vendor && r.have_device) {
    char name[32];
    snprintf(name, sizeof name, "pci%x,%x", r.vendor, r.device);
    n->name = intern(name);
  }
  finish_props(n);
}

void builder::firmware(tarnel_node* n, const std::string& dir) {
  n->nodeid = TARNEL_NODE_FIRMWARE;
  int fd = open_beneath(src_->sys(), dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  // Only the names now: a value is read when it is asked for.
  const char* where = s_->mem.str(dir);
  std::vector<tarnel_prop> prom;
  for_each_entry(fd, [&](const char* name, unsigned char type) {
    if (type != DT_REG) return;
    const char* copy = s_->mem.str(name);
    tarnel_prop p = src_->later(copy, where, copy, true);
    p.node = n;
    prom.push_back(p);
  });
  close(fd);
  n->prom = s_->mem.copy(prom.data(), prom.size());
  n->nprom = static_cast<uint32_t>(prom.size());
}

void builder::add_int(const char* name, uint32_t v) {
  int32_t value = static_cast<int32_t>(v);
  add_ints(name, &value, 1);
}

void builder::add_ints(const char* name, const int32_t* v, size_t count) {
  tarnel_prop p{};
  p.name = name;
  p.type = TARNEL_PROP_TYPE_INT;
  p.kind = value_kind::ints;
  p.values = s_->mem.copy(v, count);
  p.count = static_cast<int32_t>(count);
  props_.push_back(p);
}

void builder::add_string(const char* name, const char* value) {
  tarnel_prop p{};
  p.name = name;
  p.type = TARNEL_PROP_TYPE_STRING;
  p.kind = value_kind::strings;
  p.values = value;
  p.count = 1;
  props_.push_back(p);
}

void builder::finish_props(tarnel_node* n) {
  for (auto& p : props_) p.node = n;
  n->props = s_->mem.copy(props_.data(), props_.size());
  n->nprops = static_cast<uint32_t>(props_.size());
  props_.clear();
}

// Driver names and PCI node names repeat across a machine: one copy each.
const char* builder::intern(const std::string& s) {
  auto it = names_.find(s);
  if (it != names_.end()) return it->second;
  const char* copy = s_->mem.str(s);
  names_.emplace(s, copy);
  return copy;
}

snapshot* sysfs_snapshot(const char* sysroot) {
  int sys = open(sysroot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sys < 0) return nullptr;
  auto* s = new snapshot;
  auto* src = new sysfs_source(sys);
  s->src.reset(src);
  // The devices folder must be there to be read, whichever way is taken.
  int top = open_beneath(sys, "devices", O_RDONLY | O_DIRECTORY);
  listing l;
  if (top < 0 || !list(top, &l)) {
    if (top >= 0) close(top);
    delete s;
    return nullptr;
  }
  tarnel_node* root = s->add_node(nullptr);
  root->path = "/devices";
  root->name = "devices";
  if (!sysfs_from_indexes(s, src, top)) sysfs_from_walk(s, src, top, std::move(l.dirs));
  s->close(root);
  close(top);
  return s;
}
