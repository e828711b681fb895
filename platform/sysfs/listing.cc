/*
 * Sorts one pass over a folder's entries into flags, attribute bits and subfolder names, adding to
 * whatever *l already holds.
 */
#include "platform/sysfs/listing.h"

#include <algorithm>
#include <cstring>

#include "platform/sysfs/attrs.h"
#include "platform/sysfs/fsio.h"

bool list(int fd, listing* l) {
  bool ok = for_each_entry(fd, [l](const char* name, unsigned char type) {
    if (type == DT_DIR) {
      l->dirs.emplace_back(name);
    } else if (type == DT_LNK) {
      if (strcmp(name, "driver") == 0)
        l->driver = true;
      else if (strcmp(name, "subsystem") == 0)
        l->subsystem = true;
      else if (strcmp(name, "of_node") == 0)
        l->of_node = true;
    } else if (type == DT_REG) {
      if (strcmp(name, "uevent") == 0) {
        l->uevent = true;
      } else {
        // Bit a stands for attr_files[a]: the third name there sets 1u << 2, which is 4.
        for (int a = 0; a < a_count; ++a)
          if (strcmp(name, attr_files[a]) == 0) l->attrs |= 1u << a;
      }
    }
  });
  std::sort(l->dirs.begin(), l->dirs.end());
  // On false, *l keeps what was seen before the break.
  return ok;
}
