// The devices as a walk of every folder below devices/ finds them: for
// kernels whose indexes cannot be read.
#pragma once

#include <string>
#include <vector>

#include "platform/snapshot.h"
#include "platform/sysfs/builder.h"

// Fills s below its root with b from the devices folder top (open), whose
// subfolders are dirs: every folder that holds a uevent file is a device,
// and every PCI function: by its subsystem link, or named in pci_names
// (sorted), what bus pci's index lists. A class device is none, and below
// one only bus devices are.
void sysfs_from_walk(snapshot* s, builder& b, int top, std::vector<std::string> dirs,
                     const std::vector<std::string>& pci_names);

// Whether a PCI root bus folder among dirs, the subfolders of the devices
// folder top (open), holds a PCI function: a folder named as one that holds
// a uevent file or a subsystem link to bus pci.
bool pci_functions_below(int top, const std::vector<std::string>& dirs);
