/*
 * Walks the bus folders with two nested each_entry calls: the outer one finds each bus, the inner
 * one reads its index links and, for pci, opens the uevent behind each. A callback that returns
 * false ends both walks, and the message it left in the shared floor_counts is the one reported.
 */
#include "bench/floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/entries.h"

namespace {

bool fail(floor_counts* c, const char* sysroot, const char* bus, const char* what) {
  snprintf(c->error, sizeof c->error, "%s/bus%s%s%s: %s", sysroot, bus[0] ? "/" : "", bus, what,
           strerror(errno));
  return false;
}

// The links of the index of bus, open as fd, with each PCI function's
// uevent where the bus is pci.
bool read_index(const char* sysroot, const char* bus, int fd, floor_counts* c) {
  bool pci = strcmp(bus, "pci") == 0;
  char target[PATH_MAX];
  char what[NAME_MAX + 32] = "/devices";
  bool ok = each_entry(fd, [&](const char* name, unsigned char type) {
    if (type != DT_LNK) return true;
    // readlinkat adds no terminator; 8 bytes are held back so that "/uevent" with its null still
    // fits after the longest target.
    ssize_t len = readlinkat(fd, name, target, sizeof target - sizeof "/uevent");
    bool read_ok = len >= 0;
    if (read_ok && pci) {
      memcpy(target + len, "/uevent", sizeof "/uevent");
      int file = openat(fd, target, O_RDONLY | O_CLOEXEC);
      char text[4096];
      read_ok = file >= 0 && read(file, text, sizeof text) >= 0;
      if (file >= 0) close(file);
      c->uevents += read_ok;
    }
    // Names the entry that failed; left at "/devices", it tells that the listing itself did.
    if (!read_ok) snprintf(what, sizeof what, "/devices/%s%s", name, pci ? "/uevent" : "");
    c->links += len >= 0;
    return read_ok;
  });
  return ok || fail(c, sysroot, bus, what);
}

}  // namespace

bool read_floor(const char* sysroot, floor_counts* c) {
  *c = floor_counts{};
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/bus", sysroot);
  int buses = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (buses < 0) return fail(c, sysroot, "", "");
  bool ok = each_entry(buses, [&](const char* bus, unsigned char type) {
    if (type != DT_DIR || bus[0] == '.') return true;
    snprintf(path, sizeof path, "%s/devices", bus);
    int fd = openat(buses, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A bus without a devices folder is passed over, not an error.
    if (fd < 0) return errno == ENOENT || fail(c, sysroot, bus, "/devices");
    return read_index(sysroot, bus, fd, c);
  });
  if (!ok) {
    // Still empty only where listing the bus folder itself failed, since the callback writes its
    // own message.
    if (!c->error[0]) fail(c, sysroot, "", "");
    return false;
  }
  if (c->links) return true;
  snprintf(c->error, sizeof c->error, "%s/bus: no index lists a device", sysroot);
  return false;
}
