// The product's source: the running kernel's sysfs.
#include "platform/sysfs/sysfs.h"

snapshot* take_snapshot() { return sysfs_snapshot("/sys"); }
