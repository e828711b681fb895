// The devices as the kernel indexes them, and the folders on the way down to
// them that hold a uevent file. Of the rest of devices/ nothing is opened.
#pragma once

#include "platform/snapshot.h"
#include "platform/sysfs/sysfs_source.h"

// Fills s below its root from the devices folder top (open). False, having
// added nothing, when the indexes cannot be read or are not links (an old
// kernel's layout).
bool sysfs_from_indexes(snapshot* s, sysfs_source* src, int top);
