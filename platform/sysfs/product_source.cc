// The product's source: the running kernel's sysfs.
#include <utility>

#include "platform/confine.h"
#include "platform/sysfs/sysfs.h"

snapshot* take_snapshot() {
  // Confined, it can read nothing but /sys.
  tree_mounts mounts = read_tree_mounts("/sys");
  confine_to("/sys");
  return sysfs_snapshot("/sys", std::move(mounts));
}
