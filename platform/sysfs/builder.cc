#include "platform/sysfs/builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/sysfs/attrs.h"
#include "platform/sysfs/classify.h"
#include "platform/sysfs/fsio.h"
#include "platform/sysfs/names.h"
#include "platform/sysfs/uevent.h"

namespace {

const char* const firmware_base = "firmware/devicetree/base";

// The kernel's uevents are at most 2 KiB; a larger one is read whole up to
// this, and beyond it is trouble, never read in part.
constexpr size_t max_uevent = size_t{64} * 1024;

// Whether the folder holds the attribute a, which is at path below f.fd:
// as its listing says, or asked.
bool holds(const folder& f, attr a, const char* path) {
  if (f.l) return f.l->attrs & 1u << a;
  struct stat st;
  return stat_beneath(f.fd, path, &st) && S_ISREG(st.st_mode);
}

// Where the folder was listed, a file it lacks is not opened; elsewhere the
// read finds out.
bool lacks(const folder& f, attr a) { return f.l && !(f.l->attrs & 1u << a); }

// The driver's name: the last part of the target of a driver link.
std::string_view driver_name(std::string_view target) {
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

enum pci_field : uint8_t {
  f_vendor,
  f_device,
  f_revision,
  f_class,
  f_subsystem_vendor,
  f_subsystem_device,
  f_reg,
  f_bridge,
  f_express_bridge,
};

// A PCI function's properties, each in its own place among the values. The
// kernel gives every function the lazy ones: whether a copy of sysfs has them
// too is found out when they are first fetched.
const packed_field pci_fields[] = {
    {attr_props[a_vendor], TARNEL_PROP_TYPE_INT, false, 0, 1, nullptr, nullptr},
    {attr_props[a_device], TARNEL_PROP_TYPE_INT, false, 1, 1, nullptr, nullptr},
    {attr_props[a_revision], TARNEL_PROP_TYPE_INT, true, 2, 1, nullptr, attr_files[a_revision]},
    {attr_props[a_class], TARNEL_PROP_TYPE_INT, false, 3, 1, nullptr, nullptr},
    {attr_props[a_subsystem_vendor], TARNEL_PROP_TYPE_INT, true, 4, 1, nullptr,
     attr_files[a_subsystem_vendor]},
    {attr_props[a_subsystem_device], TARNEL_PROP_TYPE_INT, true, 5, 1, nullptr,
     attr_files[a_subsystem_device]},
    {"reg", TARNEL_PROP_TYPE_INT, false, 6, 5, nullptr, nullptr},
    {"device_type", TARNEL_PROP_TYPE_STRING, false, 0, 0, "pci", nullptr},
    {"device_type", TARNEL_PROP_TYPE_STRING, false, 0, 0, "pciex", nullptr},
};
static_assert(std::size(pci_fields) <= packed_props::max_fields);

// v in lower-case hex without leading zeros, at out; where it ends.
char* put_hex(char* out, uint32_t v) {
  int digits = 1;
  while (digits < 8 && v >> (4 * digits)) ++digits;
  for (int i = digits - 1; i >= 0; --i) *out++ = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
  return out;
}

// What cannot be read of the firmware's tree is the PROM handle's trouble:
// it fails tarnel_prom_init, and leaves the snapshot's trouble as it was.
template <class F>
void in_firmware(sysfs_source* src, F read) {
  int before = fsio_trouble();
  fsio_clear_trouble();
  read();
  if (fsio_trouble()) src->firmware_trouble();
  fsio_clear_trouble();
  if (before) fsio_note(before);
}

}  // namespace

builder::builder(snapshot* s, sysfs_source* src) : s_(s), src_(src) {
  // Where it cannot be told whether the tree is there (a /sys/firmware that
  // is not ours to read), the of_node links are looked for all the same: the
  // firmware's properties fail only where a device leads into it.
  struct stat st;
  // A mask over it hides whether it is there.
  in_firmware(src, [&] {
    firmware_tree_ = fsio_mask_at("firmware/devicetree") ||
                     stat_beneath(src->sys(), "firmware/devicetree", &st) || fsio_trouble() != 0;
  });
  // Without the mount table, where it is not there, the folder that lacks
  // it is looked at: one of another filesystem (an empty tmpfs over
  // /sys/firmware, a tmpfs root without it) may hide it.
  const fsio_tree& tree = src->tree();
  if (!firmware_tree_ && !tree.mounts && tree.dev &&
      (stat_beneath(src->sys(), "firmware", &st) ||
       (errno == ENOENT && stat_open(src->sys(), &st))))
    firmware_tree_ = st.st_dev != tree.dev;
}

void read_pci(const folder& f, pci_read* r, const char* sub, const char* name_of_f) {
  // A file of the function's folder: sub/file where it is the subfolder
  // sub of f. sub and its '/' stay in name from one file to the next; a sub
  // too long for a path names nothing there.
  char name[PATH_MAX + 32];
  size_t at = 0;
  if (sub) {
    at = strlen(sub);
    if (at >= PATH_MAX) {
      r->there = false;
      return;
    }
    memcpy(name, sub, at);
    name[at++] = '/';
  }
  auto file = [&name, at, sub](const char* f_name) {
    if (!sub) return f_name;
    size_t n = strlen(f_name);
    memcpy(name + at, f_name, n + 1);  // attribute names are short
    return static_cast<const char*>(name);
  };
  auto hex = [&](attr a, uint32_t* v) {
    return !lacks(f, a) && read_hex(f.fd, file(attr_files[a]), v);
  };
  // One read of the uevent file, where the kernel gives the facts that
  // would take an open, a read and a close each; a copy of sysfs or an
  // older kernel may lack any of them there.
  uevent_pci u;  // points into text, or into big
  char text[4096];
  std::string big;  // a uevent longer than the kernel writes, read whole
  bool uevent = false;
  if (!f.l || f.l->uevent) {
    ssize_t n = read_text(f.fd, file("uevent"), text, sizeof text);
    const char* body = text;
    if (static_cast<size_t>(n) == sizeof text) {
      n = read_whole(f.fd, file("uevent"), max_uevent, &big) ? static_cast<ssize_t>(big.size())
                                                             : -1;
      body = big.data();
    }
    uevent = n >= 0;
    if (uevent) parse_uevent_pci(body, static_cast<size_t>(n), &u);
    const char* own = sub ? strrchr(sub, '/') : nullptr;
    own = own ? own + 1 : sub ? sub : name_of_f;
    // The kernel names the function in its uevent, and every PCI function's
    // uevent of its own sysfs holds the name.
    if (uevent && (u.slot_lines || fsio_current_tree().kernels_own) && own &&
        (!u.slot || strlen(own) != u.slot_len || memcmp(own, u.slot, u.slot_len) != 0))
      fsio_note(EXDEV);
  }
  if (u.id_at != uevent_pci::none) {
    r->vendor = u.vendor, r->device = u.device;
    r->have_vendor = r->have_device = true;
  } else {
    r->have_vendor = hex(a_vendor, &r->vendor);
    r->have_device = hex(a_device, &r->device);
  }
  if (u.class_at != uevent_pci::none)
    r->cls = u.cls, r->have_class = true;
  else
    r->have_class = hex(a_class, &r->cls);
  r->max_link_speed = r->have_class && pci_kind_of(r->cls) == pci_kind::bridge &&
                      holds(f, a_max_link_speed, file(attr_files[a_max_link_speed]));
  // The kernel makes a function's folder before its uevent and attribute
  // files, and takes them away before the folder: one that holds none of
  // them is being added or removed, and is passed over with what is below
  // it, as one already gone is.
  r->there = uevent || r->have_vendor || r->have_device || r->have_class;
  if (!r->there || !f.driver) return;
  // The kernel's own uevent names the driver while one is bound, and only
  // then; it was read at one moment, as a link would be. A DRIVER line that
  // cannot be used leaves it to the link.
  if (uevent && u.from_kernel() && (u.driver || u.driver_lines == 0))
    r->driver.assign(u.driver ? u.driver : "", u.driver_len);
  else
    r->driver = driver_name(link_target(f.fd, file("driver")));
}

tarnel_node* builder::device(tarnel_node* parent, const char* path, const folder& f,
                             const pci_read* ahead) {
  const char* name = strrchr(path, '/') + 1;
  unsigned bus, dev, func;
  bool fn_name = pci_function_name(name, &bus, &dev, &func);
  pci_read here;
  if (!ahead && fn_name && f.pci && f.fd >= 0) {
    read_pci(f, &here, nullptr, name);
    ahead = &here;
  }
  if (ahead && !ahead->there) return nullptr;
  tarnel_node* n = s_->add_node(parent);
  n->path = path;
  n->name = name;
  // Only a device on a bus binds a driver; a PCI function's was read with
  // it.
  std::string link;
  std::string_view driver;
  if (ahead)
    driver = ahead->driver;
  else if (f.bound)
    driver = f.bound;
  else if (f.driver && f.fd >= 0)
    driver = driver_name(link = link_target(f.fd, "driver"));
  if (!driver.empty()) n->driver = intern(driver);
  if (ahead && fn_name) {
    pci_function(n, *ahead, bus << 16 | dev << 11 | func << 8);
  } else if (pci_root_name(n->name)) {
    n->name = "pci";
    add_string("device_type", "pci");
    finish_props(n);
  }
  if (firmware_tree_ && f.of_node && f.fd >= 0) {
    std::string of_node = link_target(f.fd, "of_node");
    if (!of_node.empty()) {
      std::string dir = resolve_link(path + 1, strlen(path + 1), of_node);
      if (dir == firmware_base || is_below(dir, firmware_base)) firmware(n, dir);
    }
  }
  return n;
}

void builder::pci_function(tarnel_node* n, const pci_read& r, uint32_t phys_hi) {
  n->nodeid = TARNEL_NODE_SELF_ID;
  ++pci_functions_;
  auto* p = static_cast<packed_props*>(s_->mem.alloc(sizeof(packed_props), alignof(packed_props)));
  *p = packed_props{};
  p->node = n;
  p->fields = pci_fields;
  uint32_t count = 0;
  auto add = [p, &count](pci_field f, uint32_t v) {
    p->values[pci_fields[f].first] = static_cast<int32_t>(v);
    p->add(f);
    ++count;
  };
  if (r.have_vendor) add(f_vendor, r.vendor);
  if (r.have_device) add(f_device, r.device);
  add(f_revision, 0);
  if (r.have_class) add(f_class, r.cls);
  add(f_subsystem_vendor, 0);
  add(f_subsystem_device, 0);
  add(f_reg, phys_hi);  // the other cells stay 0
  pci_kind kind = r.have_class ? pci_kind_of(r.cls) : pci_kind::other;
  if (kind == pci_kind::display) {
    n->name = "display";
  } else if (kind == pci_kind::bridge) {
    n->name = "pci";
    add(r.max_link_speed ? f_express_bridge : f_bridge, 0);
  } else if (r.have_vendor && r.have_device) {
    char name[24] = "pci";
    char* end = put_hex(name + 3, r.vendor);
    *end++ = ',';
    end = put_hex(end, r.device);
    n->name = intern(std::string_view(name, static_cast<size_t>(end - name)));
  }
  n->props = reinterpret_cast<tarnel_prop*>(p->slots);
  n->nprops = count;
}

void builder::firmware(tarnel_node* n, const std::string& dir) {
  n->nodeid = TARNEL_NODE_FIRMWARE;
  src_->firmware_linked();
  // Only the names now: the values are read when the firmware's properties
  // are opened.
  const char* where = s_->mem.str(dir);
  std::vector<tarnel_prop> prom;
  in_firmware(src_, [&] {
    // A mask over the node, or over any of its files, hides its values.
    if (fsio_mask_at(dir.c_str())) fsio_note(EXDEV);
    scoped_fd fd(open_beneath(src_->sys(), dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd < 0) return;
    std::string file;
    for_each_entry(fd, [&](const char* name, unsigned char type) {
      if (type != DT_REG) return;
      const char* copy = s_->mem.str(name);
      if (src_->tree().mounts && (file = dir + "/" + name, fsio_mask_at(file.c_str())))
        fsio_note(EXDEV);
      tarnel_prop p = src_->later(copy, where, copy, true);
      p.node = n;
      prom.push_back(p);
    });
    // The kernel gives every node of the firmware's tree its name file: one
    // without files is a folder of another filesystem bound over it, or a
    // copy's.
    if (prom.empty()) fsio_masked(fd, "");
  });
  n->prom = s_->mem.copy(
      prom_props{s_->mem.copy(prom.data(), prom.size()), static_cast<uint32_t>(prom.size())});
  if (!prom.empty()) src_->firmware_node(n);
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
const char* builder::intern(std::string_view s) {
  auto it = names_.find(s);
  if (it != names_.end()) return it->data();
  const char* copy = s_->mem.str(s);
  names_.emplace(copy, s.size());
  return copy;
}
