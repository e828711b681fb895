// Any bytes as a mount table. What the parser keeps holds absolute paths
// and a type; what the table then shows at /sys is asked of a few paths,
// and a tree whose table cannot be read knows nothing.
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysfs/mounts.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<mount_line> table;
  bool ok = parse_mountinfo(text, &table);
  check(ok == !table.empty());
  for (const auto& m : table) {
    check(!m.root.empty() && m.root[0] == '/');
    check(!m.point.empty() && m.point[0] == '/');
    check(!m.fstype.empty());
  }
  tree_mounts t(table, "/sys");
  if (!ok) check(!t.known());
  if (!t.known()) check(!t.sysfs_whole() && !t.any_mask());
  if (t.sysfs_whole()) check(!t.masked("devices") && !t.masked("bus/pci/devices"));
  for (const char* p : {"", "devices", "devices/pci0000:00/0000:00:02.0", "bus/pci/devices",
                        "firmware/devicetree/base"}) {
    bool masked = t.masked(p);
    if (!t.any_mask()) check(!masked && !t.mask_at_or_below(p));
    (void)t.masks_way_to(p);
  }
  return 0;
}
