// The Linux source: a snapshot of the device tree as sysfs shows it.
#pragma once

#include "platform/snapshot.h"
#include "platform/sysfs/mounts.h"

// Reads sysfs mounted at sysroot ("/sys" on a running system), with what the
// mount table showed there (read_tree_mounts) where it could be read. Null
// when sysroot/devices cannot be read.
snapshot* sysfs_snapshot(const char* sysroot, tree_mounts mounts = {});
