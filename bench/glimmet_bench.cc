// The whole run (snapshot, walk, report) over a synthetic sysfs of 10,000
// PCI functions and 50,000 other devices, beside a bare walk of the same
// tree (find) and lspci reading its PCI functions.
//
//   build/bin/glimmet_bench [benchmark flags]
//
// Peak memory is the most heap the run held at once, counted by the
// allocator below.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "glimmet/probe.h"
#include "platform/sysfs.h"
#include "tests/process.h"
#include "tests/sysfs_tree.h"

namespace {

std::atomic<size_t> heap_now, heap_peak;

void count_alloc(void* p) {
  if (!p) return;
  size_t now = heap_now += malloc_usable_size(p);
  size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

void count_free(void* p) {
  if (p) heap_now -= malloc_usable_size(p);
}

}  // namespace

// The replacements below pair malloc with free themselves; GCC sees only
// new beside free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  count_free(p);
  free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr int pci_domains = 10;
constexpr int bridges_per_domain = 25;
constexpr int functions_per_bridge = 39;  // 1,000 PCI functions a domain
constexpr int virtual_classes = 100;
constexpr int devices_per_class = 500;  // 50,000 other devices

struct tree_counts {
  size_t devices = 1;  // the root
  size_t displays = 0;
};

void pci_function(sysfs_tree& t, const std::string& path, const std::string& addr, unsigned cls,
                  unsigned vendor, unsigned device, tree_counts& c) {
  t.pci(path, cls, vendor, device);
  ++c.devices;
  t.file(path + "/revision", "0x01\n");
  t.file(path + "/subsystem_vendor", "0x1af4\n");
  t.file(path + "/subsystem_device", "0x1100\n");
  t.file(path + "/irq", "11\n");
  t.file(path + "/enable", "1\n");
  t.file(path + "/numa_node", "-1\n");
  t.file(path + "/resource", "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
  std::string config(64, '\0');
  config[0] = static_cast<char>(vendor), config[1] = static_cast<char>(vendor >> 8);
  config[2] = static_cast<char>(device), config[3] = static_cast<char>(device >> 8);
  config[9] = static_cast<char>(cls), config[10] = static_cast<char>(cls >> 8),
  config[11] = static_cast<char>(cls >> 16);
  t.file(path + "/config", config);
  t.dir(path + "/power");
  t.link("bus/pci/devices/" + addr, "../../../" + path);
  if (cls >> 16 == 0x03) {
    ++c.displays;
    t.link(path + "/driver", "../../../../bus/pci/drivers/bochs-drm");
    t.device(path + "/drm/card" + std::to_string(c.displays));
    t.device(path + "/graphics/fb" + std::to_string(c.displays));
    c.devices += 2;
  }
}

tree_counts make_tree(sysfs_tree& t) {
  tree_counts c;
  char addr[32];
  for (int d = 0; d < pci_domains; ++d) {
    char root[32];
    snprintf(root, sizeof root, "devices/pci%04x:00", d);
    t.device(root);
    t.dir(std::string(root) + "/power");
    ++c.devices;
    for (int b = 0; b < bridges_per_domain; ++b) {
      snprintf(addr, sizeof addr, "%04x:00:%02x.0", d, b + 1);
      std::string bridge = std::string(root) + "/" + addr;
      pci_function(t, bridge, addr, 0x060400, 0x8086, 0x7110, c);
      t.file(bridge + "/max_link_speed", "8.0 GT/s PCIe\n");
      for (int f = 0; f < functions_per_bridge; ++f) {
        snprintf(addr, sizeof addr, "%04x:%02x:%02x.%d", d, b + 1, f / 2, f % 2);
        unsigned cls = f % 10 == 0 ? 0x030000 : f % 3 == 0 ? 0x010802 : 0x020000;
        pci_function(t, bridge + "/" + addr, addr, cls, 0x1af4, 0x1000 + static_cast<unsigned>(f),
                     c);
      }
    }
  }
  for (int k = 0; k < virtual_classes; ++k) {
    std::string cls = "devices/virtual/class" + std::to_string(k);
    for (int i = 0; i < devices_per_class; ++i) {
      std::string dev = cls + "/dev" + std::to_string(i);
      t.device(dev);
      t.file(dev + "/dev", "10:" + std::to_string(i) + "\n");
      t.dir(dev + "/power");
      t.link(dev + "/subsystem", "../../../../class/class" + std::to_string(k));
      ++c.devices;
    }
  }
  return c;
}

sysfs_tree* tree;
tree_counts counts;
FILE* report;  // where the probe's report goes: /dev/null

void BM_glimmet(benchmark::State& state) {
  size_t peak = 0;
  rusage start, end;
  getrusage(RUSAGE_SELF, &start);
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the benchmark's own loop
  for (auto _ : state) {
    size_t before = heap_now;
    heap_peak = before;
    root_node = tarnel_adopt(sysfs_snapshot(tree->root().c_str()));
    prom_hdl = tarnel_prom_init();
    FILE* out = stdout;
    stdout = report;
    tarnel_walk_node(root_node, TARNEL_WALK_CHILD_FIRST, nullptr, node_callback);
    stdout = out;
    tarnel_prom_fini(prom_hdl);
    tarnel_fini(root_node);
    peak = std::max(peak, heap_peak - before);
  }
  getrusage(RUSAGE_SELF, &end);
  auto ms = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
           static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
  };
  state.counters["user_ms"] =
      benchmark::Counter(ms(start.ru_utime, end.ru_utime), benchmark::Counter::kAvgIterations);
  state.counters["sys_ms"] =
      benchmark::Counter(ms(start.ru_stime, end.ru_stime), benchmark::Counter::kAvgIterations);
  state.counters["device_nodes"] = static_cast<double>(counts.devices);
  state.counters["peak_heap_bytes_per_node"] =
      static_cast<double>(peak) / static_cast<double>(counts.devices);
}

void run_tool(benchmark::State& state, const std::vector<std::string>& argv) {
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the benchmark's own loop
  for (auto _ : state) {
    run_result r = run(argv, base_env(), "/dev/null");
    if (r.status != 0) state.SkipWithError((argv[0] + " failed: " + r.err).c_str());
  }
}

void BM_find(benchmark::State& state) {
  run_tool(state, {"find", "-P", tree->root() + "/devices", "-printf", ""});
}

void BM_lspci(benchmark::State& state) {
  run_tool(state,
           {"lspci", "-n", "-A", "linux-sysfs", "-O", "sysfs.path=" + tree->root() + "/bus/pci"});
}

BENCHMARK(BM_glimmet)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10);
BENCHMARK(BM_find)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10);
BENCHMARK(BM_lspci)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10);

}  // namespace

int main(int argc, char** argv) {
  // Rounds of the three in random order, so that a slow spell of the
  // machine does not fall on one of them alone.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  report = fopen("/dev/null", "w");
  // In memory, as sysfs is, unless told otherwise.
  const char* base = getenv("GLIMMET_BENCH_DIR");
  tree = new sysfs_tree(base ? base : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  fprintf(stderr, "making the tree in %s\n", tree->root().c_str());
  counts = make_tree(*tree);
  fprintf(stderr, "%zu device nodes, %zu of them displays\n", counts.devices, counts.displays);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete tree;
  return 0;
}
