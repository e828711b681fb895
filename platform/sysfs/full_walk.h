// The devices as a walk of every folder below devices/ finds them: for
// kernels whose indexes cannot be read.
#pragma once

#include <string>
#include <vector>

#include "platform/snapshot.h"
#include "platform/sysfs/sysfs_source.h"

// Fills s below its root from the devices folder top (open), whose
// subfolders are dirs: every folder that holds a uevent file is a device.
void sysfs_from_walk(snapshot* s, sysfs_source* src, int top, std::vector<std::string> dirs);
