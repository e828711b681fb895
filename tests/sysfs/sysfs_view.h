// Reading a snapshot of a sysfs tree in tests: its nodes by path and in walk
// order, and the values of their properties.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "glimmet/probe.h"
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

// Everything a snapshot of the tree gives: each node in walk order with its
// name, driver, kind, parent and properties with their values, its firmware
// properties too; what fails instead, where the snapshot or the firmware's
// properties cannot be had. The same of a snapshot already taken, which it
// releases; before_walk, where given, is called once the firmware's
// properties are had, before any value left unread is fetched.
inline std::string dump(tarnel_node_t root, void (*before_walk)() = nullptr) {
  static tarnel_prom_handle_t prom;
  std::string out;
  if (!root) return "(no snapshot)";
  prom = tarnel_prom_init();
  if (!prom) {
    tarnel_fini(root);
    return "(no firmware properties)";
  }
  if (before_walk) before_walk();
  tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, &out, [](tarnel_node_t n, void* arg) {
    std::string& o = *static_cast<std::string*>(arg);
    const char* driver = tarnel_driver_name(n);
    tarnel_node_t parent = tarnel_parent_node(n);
    o += std::string(tarnel_devfs_path(n)) + " " + tarnel_node_name(n) + " " +
         (driver ? driver : "-") + " " + std::to_string(tarnel_nodeid(n)) + " below " +
         (parent ? tarnel_devfs_path(parent) : "-") + "\n";
    for (tarnel_prop_t p = tarnel_prop_next(n, nullptr); p; p = tarnel_prop_next(n, p)) {
      o += std::string("\t") + tarnel_prop_name(p) + " =";
      int* v;
      char* s;
      int count = tarnel_prop_type(p) == TARNEL_PROP_TYPE_INT ? tarnel_prop_ints(p, &v)
                                                              : tarnel_prop_strings(p, &s);
      for (int i = 0; i < count; ++i)
        o += " " + (tarnel_prop_type(p) == TARNEL_PROP_TYPE_INT ? std::to_string(v[i]) : s);
      o += count < 0 ? " (fails)\n" : "\n";
    }
    for (uint32_t i = 0; n->prom && i < n->prom->count; ++i) {
      int* v;
      int count = tarnel_prom_prop_lookup_ints(prom, n, n->prom->props[i].name, &v);
      o += std::string("\t(prom) ") + n->prom->props[i].name + " =";
      for (int k = 0; k < count; ++k) o += " " + std::to_string(v[k]);
      o += count < 0 ? " (fails)\n" : "\n";
    }
    return TARNEL_WALK_CONTINUE;
  });
  tarnel_prom_fini(prom);
  tarnel_fini(root);
  return out;
}

inline std::string dump(const sysfs_tree& t) {
  return dump(tarnel_adopt(sysfs_snapshot(t.root().c_str())));
}

// What glimmet prints for a snapshot, which it releases: its blocks, or
// what fails instead.
inline std::string report(tarnel_node_t root) {
  if (!root) return "(no snapshot)";
  root_node = root;
  prom_hdl = tarnel_prom_init();
  std::string out;
  if (!prom_hdl) {
    out = "(no firmware properties)";
  } else {
    fflush(stdout);
    FILE* to = tmpfile();
    int saved = dup(1);
    dup2(fileno(to), 1);
    tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, nullptr, node_callback);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    rewind(to);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, to)) > 0;) out.append(buf, n);
    fclose(to);
  }
  tarnel_prom_fini(prom_hdl);
  tarnel_fini(root);
  return out;
}
