// The Linux source: a snapshot of the device tree as sysfs shows it.
#pragma once

#include "platform/snapshot.h"

// Reads sysfs mounted at sysroot ("/sys" on a running system). Null when
// sysroot/devices cannot be read.
snapshot* sysfs_snapshot(const char* sysroot);
