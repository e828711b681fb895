// The kernel's indexes of its bus devices: the links in bus/*/devices, read
// into the list of devices they lead to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/snapshot.h"

// A device that an index lists.
struct entry {
  const char* path;  // "/devices/...", kept in the arena it was read into
  uint32_t len;
  bool bindable;  // on a bus that has drivers
  bool pci;       // on bus pci
  // Its driver, as its bus's driver folders told it: an index into the
  // drivers that read_indexes gives, 0 where not told (its link is to be
  // read), 1 for none.
  uint16_t driver = 0;
};

// What a bus's driver folders told: the driver of each device they hold,
// by its name in the bus's index.
struct bound_devices;

// Byte order of the names at each level: as whole paths, with '/' below
// every other byte (no name holds a '/' or a NUL).
bool path_less(const entry& a, const entry& b);

// The entries for the links names of the index folder dir (relative to the
// root, open as fd) that lead below devices/, their paths kept in mem.
void read_links(int fd, const std::string& dir, std::span<const std::string> names, arena& mem,
                bool bindable, bool pci, std::vector<entry>* out,
                const bound_devices* bound = nullptr);

// The links of an index folder, listed and left to be read, by either of
// two threads, a part at a time.
struct link_job {
  std::string dir;
  std::vector<std::string> names;
  bool bindable;
  bool pci;
  std::shared_ptr<const bound_devices> bound;  // null: their links tell
};

// read_links over names[first, last) of job j, its folder opened from the
// root sys; nothing where the folder is gone.
void read_job(int sys, const link_job& j, size_t first, size_t last, arena& mem,
              std::vector<entry>* out);

// Takes over reading the links of bus pci, given its index folder, the
// links' names and whether the bus has drivers: true when it took them.
using pci_hand_over =
    std::function<bool(const std::string& dir, std::vector<std::string>& names, bool bindable)>;

// Every device the bus indexes below the sysfs root sys list, in no order,
// their paths kept in mem; bus pci's first, unless hand_over takes them. Where
// listing a bus's driver folders costs fewer calls than reading a driver
// link per device, its devices' drivers come from those: *drivers holds
// their names (kept in mem), which the entries' driver fields index. An index
// that cannot be read, or holds folders where its links should be, is set
// aside. False when every one is (an old kernel's layout), or bus pci's is
// (a copy without it: its functions are to be found otherwise). *pci_listed: how
// many entries, links or folders, bus pci's index holds. Once hand_over has
// taken bus pci's links, those of the indexes after it are listed into
// *later, not read. pci_alone: the other indexes are read only where bus
// pci's lists nothing.
bool read_indexes(int sys, arena& mem, const pci_hand_over& hand_over, std::vector<entry>* out,
                  size_t* pci_listed, std::vector<const char*>* drivers,
                  std::vector<link_job>* later, bool pci_alone = false);
