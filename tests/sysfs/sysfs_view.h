// Reading a snapshot of a sysfs tree in tests: its nodes by path and in walk
// order, and the values of their properties.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/sysfs/sysfs.h"
#include "tests/sysfs/sysfs_tree.h"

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

// Runs without the capabilities that let root past file permissions, so
// that permissions bite even when the suite runs as root. Root stays the
// owner of the test trees: unlike another user id, this needs no way in
// through folders above them (a fresh root may have "/" at 0700).
class PermissionsBite {
 public:
  PermissionsBite() {
    got_ = syscall(SYS_capget, &head_, saved_) == 0;
    EXPECT_TRUE(got_);
    if (!got_) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    EXPECT_EQ(syscall(SYS_capset, &head_, less), 0);
  }
  ~PermissionsBite() {
    if (got_) {
      EXPECT_EQ(syscall(SYS_capset, &head_, saved_), 0);
    }
  }
  PermissionsBite(const PermissionsBite&) = delete;
  PermissionsBite& operator=(const PermissionsBite&) = delete;

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool got_ = false;
};
