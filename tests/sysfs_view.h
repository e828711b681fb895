// Reading a snapshot of a sysfs tree in tests: its nodes by path and in walk
// order, and the values of their properties.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/sysfs.h"
#include "tests/sysfs_tree.h"

// The snapshot of a tree, its nodes by physical path.
class Snapshot {
 public:
  explicit Snapshot(const sysfs_tree& t) {
    root = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
    if (!root) return;
    prom = tarnel_prom_init();
    tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, this, [](tarnel_node_t n, void* arg) {
      auto* self = static_cast<Snapshot*>(arg);
      self->order.push_back(tarnel_devfs_path(n));
      self->by_path[tarnel_devfs_path(n)] = n;
      return TARNEL_WALK_CONTINUE;
    });
  }
  ~Snapshot() {
    tarnel_prom_fini(prom);
    tarnel_fini(root);
  }
  tarnel_node_t operator[](const std::string& path) {
    auto it = by_path.find(path);
    return it == by_path.end() ? nullptr : it->second;
  }
  tarnel_node_t root = nullptr;
  tarnel_prom_handle_t prom = nullptr;
  std::vector<std::string> order;
  std::map<std::string, tarnel_node_t> by_path;
};

inline int one_int(tarnel_node_t n, const char* name) {
  int* v;
  int count = tarnel_prop_lookup_ints(TARNEL_ANY_DEVICE, n, name, &v);
  return count == 1 ? *v : -100 - count;
}

inline std::string one_string(tarnel_node_t n, const char* name) {
  char* s;
  return tarnel_prop_lookup_strings(TARNEL_ANY_DEVICE, n, name, &s) == 1 ? s : "(none)";
}

inline std::vector<std::string> prop_names(tarnel_node_t n) {
  std::vector<std::string> names;
  for (tarnel_prop_t p = tarnel_prop_next(n, nullptr); p; p = tarnel_prop_next(n, p))
    names.push_back(tarnel_prop_name(p));
  return names;
}

// Runs with an effective user id that is not 0, so that permissions bite
// even when the suite runs as root.
class AsNobody {
 public:
  AsNobody() : was_root_(geteuid() == 0) {
    if (was_root_) {
      EXPECT_EQ(seteuid(65534), 0);
    }
  }
  ~AsNobody() {
    if (was_root_) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }

 private:
  bool was_root_;
};
