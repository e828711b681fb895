// The product's source: the running kernel's sysfs.
#include "platform/confine.h"
#include "platform/sysfs/sysfs.h"

snapshot* take_snapshot() {
  confine_to("/sys");
  return sysfs_snapshot("/sys");
}
