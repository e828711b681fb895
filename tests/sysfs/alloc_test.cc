// Memory that runs out while the snapshot is taken, on either thread, or
// while the firmware's values are read: no snapshot, or no firmware
// properties; never a crash, a hang or a snapshot that lacks what was there.
// An executable of its own: its operator new fails where it is told to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <new>
#include <string>

#include "platform/sysfs/sysfs.h"
#include "platform/tarnel.h"
#include "tests/sysfs/sysfs_tree.h"
#include "tests/sysfs/sysfs_view.h"

namespace {

// The allocations of the thread that takes the snapshot, and of the others
// (the second thread), are counted apart: each thread's come in an order of
// their own.
thread_local bool counted_here = false;
std::atomic<long> allocations[2];  // here, elsewhere
std::atomic<long> fail_at[2];      // 0: none fails

}  // namespace

// The replacements below pair malloc with free themselves; GCC sees only
// new beside free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  int where = counted_here ? 0 : 1;
  if (fail_at[where].load(std::memory_order_relaxed) &&
      allocations[where].fetch_add(1, std::memory_order_relaxed) + 1 == fail_at[where])
    throw std::bad_alloc();
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
// The library asks for some memory it can do without (a stable sort's
// buffer) this way; the sanitizers' own would pair with free below badly.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

// The nth allocation from now on, on this thread (where 0) or on another
// (where 1), fails, and those after it do not; -1 counts them.
class FailAllocation {
 public:
  FailAllocation(int where, long n) : where_(where) {
    counted_here = true;
    allocations[where] = 0;
    fail_at[where] = n;
  }
  ~FailAllocation() {
    fail_at[where_] = 0;
    counted_here = false;
  }
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;

 private:
  int where_;
};

// Enough PCI functions for a second thread, and enough devices on another
// bus for both threads to read the indexes' links a part at a time; or, for
// the full walk, which has no second thread, a few of each.
void large_machine(sysfs_tree& t, bool few) {
  std::string rc = "devices/pci0000:00";
  t.device(rc);
  t.pci(rc + "/0000:00:1d.0", 0x060400, 0x8086, 0xa110);
  for (int i = 0; i < (few ? 12 : 120); ++i) {
    char fn[64];
    snprintf(fn, sizeof fn, "/0000:02:%02x.%d", i / 8, i % 8);
    std::string path = rc + "/0000:00:1d.0" + fn;
    t.pci(path, i % 10 ? 0x020000 : 0x030000, 0x8086, 0x10d3);
    t.bind(path, "pci", "e1000e");
    if (i % 10 == 0) {
      t.of_node(path, "firmware/devicetree/base/display@" + std::to_string(i));
      t.file("firmware/devicetree/base/display@" + std::to_string(i) + "/vendor-id",
             std::string("\0\0\x10\xde", 4));
    }
  }
  for (int k = 0; k < (few ? 6 : 600); ++k)
    t.bus_device("devices/virtual/tty/tty" + std::to_string(k), "tty");
  // A uevent longer than a page, read whole as it grows.
  std::string fn = rc + "/0000:00:1d.0/0000:02:00.1";
  t.file(fn + "/uevent", "PCI_CLASS=20000\nPCI_ID=8086:10D3\nX=" + std::string(5000, 'x') + "\n");
}

// The descriptors this process has open (the listing's own among them).
long open_fds() {
  std::filesystem::directory_iterator fds("/proc/self/fd");
  return std::distance(fds, std::filesystem::directory_iterator());
}

// From the indexes, and by the full walk where there are none.
class OutOfMemory : public testing::TestWithParam<bool> {};

TEST_P(OutOfMemory, NoSnapshotOrTheWholeOne) {
  sysfs_tree t;
  large_machine(t, !GetParam());
  if (!GetParam()) {
    for (const char* d : {"bus", "class"}) std::filesystem::remove_all(t.root() + "/" + d);
  }
  std::string whole = dump(t);
  ASSERT_NE(whole, "(no snapshot)");
  long fds = open_fds();
  ASSERT_GT(fds, 0);
  for (int where : {0, 1}) {
    if (where && !GetParam()) continue;  // the full walk has no second thread
    long total;
    {
      FailAllocation count(where, -1);
      tarnel_fini(tarnel_adopt(sysfs_snapshot(t.root().c_str())));
      total = allocations[where];
    }
    ASSERT_GT(total, where ? 10 : 100);
    // Each, and some more: how much each thread reads depends on the other.
    for (long n = 1; n <= total + 20; ++n) {
      tarnel_node_t root;
      {
        FailAllocation fail(where, n);
        root = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
      }
      std::string got = dump(root);
      if (got != whole) {
        EXPECT_EQ(got, "(no snapshot)")
            << "allocation " << n << (where ? " of the second thread" : "") << " failing";
      }
      // None left open by what was let go half done.
      EXPECT_EQ(open_fds(), fds) << "allocation " << n << (where ? " of the second thread" : "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, OutOfMemory, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "FromTheIndexes" : "ByTheFullWalk";
                         });

TEST(OutOfMemory, FirmwareValuesAllOrNone) {
  sysfs_tree t;
  t.device("devices/pci0000:00");
  std::string fn = "devices/pci0000:00/0000:00:02.0";
  t.pci(fn, 0x030000, 0x10de, 0x1eb8);
  t.of_node(fn, "firmware/devicetree/base/display@0");
  t.file("firmware/devicetree/base/display@0/vendor-id", std::string("\0\0\x10\xde", 4));
  tarnel_node_t root = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
  ASSERT_NE(root, nullptr);
  // The firmware's values are read as its properties are opened: out of
  // memory there, they cannot be had at all.
  {
    FailAllocation fail(0, 1);
    EXPECT_EQ(tarnel_prom_init(), nullptr);
  }
  tarnel_fini(root);
  root = tarnel_adopt(sysfs_snapshot(t.root().c_str()));
  ASSERT_NE(root, nullptr);
  tarnel_prom_handle_t prom = tarnel_prom_init();
  ASSERT_NE(prom, nullptr);
  tarnel_node_t node = nullptr;
  tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, &node, [](tarnel_node_t n, void* arg) {
    if (n->prom && n->prom->count) *static_cast<tarnel_node_t*>(arg) = n;
    return TARNEL_WALK_CONTINUE;
  });
  ASSERT_NE(node, nullptr);
  int* v = nullptr;
  {
    // Read and decoded when the properties were opened: fetching it needs
    // no memory.
    FailAllocation fail(0, 1);
    ASSERT_EQ(tarnel_prom_prop_lookup_ints(prom, node, "vendor-id", &v), 1);
    EXPECT_EQ(v[0], 0x10de);
  }
  tarnel_prom_fini(prom);
  tarnel_fini(root);
}

}  // namespace
