// The devices as a walk of every folder below devices/ finds them: for
// kernels whose indexes cannot be read.
#pragma once

#include "platform/sysfs/listing.h"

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

// The devices folder, open, listed when first asked: most snapshots need
// nothing of its listing.
struct devices_folder {
  int fd;
  listing l{};
  bool listed = false;
  // Lists it, once; false where the listing breaks off.
  bool list_once();
};

// Whether a PCI root bus folder in the devices folder top holds a PCI
// function, or one being added or removed (classify.h).
bool pci_functions_below(devices_folder& top);
