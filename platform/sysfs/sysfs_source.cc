#include "platform/sysfs/sysfs_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <string>
#include <utility>

#include "platform/sysfs/attrs.h"
#include "platform/sysfs/fsio.h"
#include "platform/values.h"

namespace {

// Firmware values are small; a larger one is not what the probe asks for.
constexpr size_t max_firmware_value = size_t{64} * 1024;

}  // namespace

// Where a lazy property's value is.
struct sysfs_source::pending {
  const char* dir;  // relative to the sysfs root
  const char* file;
  bool firmware;  // raw bytes read to the end, else a hex attribute
};

sysfs_source::~sysfs_source() { close(sys_); }

void sysfs_source::use_mounts(tree_mounts m) {
  // A table whose devices/ is not the one opened (a link on the way to the
  // root, a mount made since) tells nothing of this tree.
  if (!m.known() || !tree_.dev || m.dev() != tree_.dev) return;
  mounts_ = std::move(m);
  tree_.mounts = &mounts_;
  tree_.sysfs_whole = mounts_.sysfs_whole();
}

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
  snapshot& s = *prop.node->snap();
  prop.kind = value_kind::none;
  prop.values = nullptr;
  prop.count = -1;
  fsio_use_tree(tree_);
  int fd = open_beneath(sys_, p->dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  try {
    read_value(fd, *p, s, prop);
  } catch (const std::bad_alloc&) {
    // Out of memory: a value that cannot be fetched, and trouble.
    fsio_note(ENOMEM);
    prop.kind = value_kind::none;
    prop.values = nullptr;
    prop.count = -1;
  }
  close(fd);
}

bool sysfs_source::load_packed(packed_props& r, unsigned f) {
  const packed_field& field = r.fields[f];
  fsio_use_tree(tree_);
  int fd = open_beneath(sys_, r.node->path + 1, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  uint32_t v;
  bool ok = read_hex(fd, field.where, &v);
  close(fd);
  if (ok) r.values[field.first] = static_cast<int32_t>(v);
  return ok;
}

void sysfs_source::read_value(int fd, const pending& p, snapshot& s, tarnel_prop& prop) {
  if (p.firmware) {
    std::string bytes;
    if (read_whole(fd, p.file, max_firmware_value, &bytes)) {
      auto* raw = static_cast<raw_value*>(s.mem.alloc(sizeof(raw_value), alignof(raw_value)));
      raw->bytes = s.mem.copy(bytes.data(), bytes.size());
      // Decoded now too, so that fetching them later needs no memory.
      int32_t* cells = nullptr;
      if (bytes.size() % 4 == 0) {
        cells = static_cast<int32_t*>(s.mem.alloc(bytes.size() + 1, alignof(int32_t)));
        decode_cells(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), cells);
      }
      raw->cells = cells;
      prop.kind = value_kind::raw;
      prop.values = raw;
      prop.count = static_cast<int32_t>(bytes.size());
    }
  } else {
    uint32_t v;
    if (read_hex(fd, p.file, &v)) {
      int32_t value = static_cast<int32_t>(v);
      prop.kind = value_kind::ints;
      prop.values = s.mem.copy(&value, 1);
      prop.count = 1;
    }
  }
}

// The firmware tree is there to be read, or not there at all, or no device
// leads into it; and every value in it that the snapshot has a property for
// is there to be read.
bool sysfs_source::open_prom() {
  if (!firmware_linked_) return true;
  if (firmware_trouble_) return false;
  fsio_use_tree(tree_);
  int fd = open_beneath(sys_, "firmware/devicetree", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno == ENOENT;
  bool ok = for_each_entry(fd, [](const char*, unsigned char) {});
  close(fd);
  fsio_clear_trouble();
  for (tarnel_node* n : firmware_nodes_)
    for (uint32_t i = 0; ok && i < n->prom->count; ++i)
      if (n->prom->props[i].kind == value_kind::lazy) load(n->prom->props[i]);
  if (!ok || fsio_trouble()) firmware_trouble_ = true;
  fsio_clear_trouble();
  return !firmware_trouble_;
}
