// The devices as the kernel's bus indexes list them, and the folders on the
// way down to them that hold a uevent file and are no class devices. Of the
// rest of devices/ nothing is opened.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/snapshot.h"
#include "platform/sysfs/builder.h"
#include "platform/sysfs/full_walk.h"
#include "platform/sysfs/sysfs_source.h"

// Fills s below its root from the devices folder top (open), with b.
// False, having added nothing, when no index can be used (an old kernel's
// layout), or bus pci's is empty while a root bus below top holds PCI
// functions (a mask over it, a copy without it). *pci_listed: how many
// entries bus pci's index holds.
bool sysfs_from_indexes(snapshot* s, sysfs_source* src, builder& b, devices_folder& top,
                        size_t* pci_listed);
