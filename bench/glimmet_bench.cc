// glimmet's whole run beside lspci (and a bare walk), over a synthetic sysfs
// and over this machine's own /sys.
//
//   build/bin/glimmet_bench [--mode=synthetic|sys|confine|both|all] [--rounds=N]
//                           [--pairs=N] [--confinements=N] [--scale=X]
//                           [--pci-scale=X] [--other-scale=X] [--no-find]
//                           [--glimmet=PATH] [benchmark flags]
//
// synthetic: a sysfs shaped like a real machine's, made in /dev/shm (or in
//   GLIMMET_BENCH_DIR): 10,000 PCI functions and 50,000 other devices times
//   --scale (1), with the bus, class, block and driver links a kernel makes.
//   In each of --rounds rounds (10), once each: glimmet in this process
//   (snapshot, walk, report to /dev/null), lspci -n and
//   lspci -nn -D -k -d ::03xx (what a user types to see display adapters)
//   over the tree's bus/pci, every index link read and nothing else (the
//   least any snapshot of every device the indexes list costs), and, on one
//   CPU only and unless --no-find, find -P over its devices/.
// sys: this machine's /sys, in --pairs rounds (21) of the glimmet executable
//   (--glimmet, else the one beside this program) and both lspci commands,
//   all as processes with their output to /dev/null, beside every index
//   link read in this process and true(1) as a process (what starting any
//   program costs). Only as root: glimmet refuses to run otherwise.
//
// Each of those runs twice over: every run kept to the first CPU that this
// process was given, then to the first two (run it under taskset to choose
// them), so that one run gives the one-CPU and two-CPU figures.
//
// confine: the confinement that glimmet's start-up adds before the snapshot
//   (no_new_privs, every capability dropped, the Landlock ruleset for /sys),
//   --confinements times (200), each in a child process of its own, since
//   it cannot be undone; timed in the child, without the fork.
//
// All three run by default; both is synthetic and sys. The order of the contestants changes from
// one round to the next, so that a slow spell of the machine does not fall on one of them alone.
// Before the rounds, each contestant runs once untimed, and what it finds is checked against the
// tree: one that found less would be timed doing less.
//
// Google Benchmark reports every run (its flags work as ever, such as
// --benchmark_out=runs.json); a summary after them gives each contestant's
// median wall time, its spread and CPU time, and the median of the
// per-round ratios of glimmet's time to the others', wall and CPU (user and
// system). The CPU time of a
// process is split into user and system by the kernel's tick sampling, so
// that split is rough for runs of a few milliseconds. Peak heap is the most
// heap glimmet's run held at once, counted by the allocator below.
//
// A quick try: build/bin/glimmet_bench --mode=synthetic --scale=0.1 --rounds=3
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "glimmet/probe.h"
#include "platform/confine.h"
#include "platform/sysfs/sysfs.h"
#include "tests/process.h"
#include "tests/sysfs/sysfs_tree.h"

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

// The synthetic tree.

constexpr int functions_per_bridge = 39;  // 40 PCI functions a bridge, itself with them

struct tree_counts {
  size_t devices = 0;  // directories holding uevent
  size_t pci = 0;
  size_t displays = 0;
  size_t disks = 0;
  size_t nets = 0;
};

std::string hex(unsigned v, int digits) {
  char buf[16];
  snprintf(buf, sizeof buf, "%0*x", digits, v);
  return buf;
}

std::string last_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Each with the power folder that every device has.
void add_device(sysfs_tree& t, tree_counts& c, const std::string& path) {
  t.device(path);
  t.dir(path + "/power");
  ++c.devices;
}

void add_bus_device(sysfs_tree& t, tree_counts& c, const std::string& path,
                    const std::string& bus) {
  t.bus_device(path, bus);
  t.dir(path + "/power");
  ++c.devices;
}

void add_class_device(sysfs_tree& t, tree_counts& c, const std::string& path,
                      const std::string& cls) {
  t.class_device(path, cls);
  t.dir(path + "/power");
  ++c.devices;
}

void pci_function(sysfs_tree& t, tree_counts& c, const std::string& path, unsigned cls,
                  unsigned vendor, unsigned device, const char* driver) {
  t.pci(path, cls, vendor, device);
  t.bind(path, "pci", driver);
  t.pci_uevent(path, cls, vendor, device, driver);
  t.dir(path + "/power");
  ++c.devices;
  ++c.pci;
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
}

// A disk is listed in block/ as well as in class/block; a partition only
// in class/block.
void block_device(sysfs_tree& t, tree_counts& c, const std::string& path, bool disk) {
  add_class_device(t, c, path, "block");
  t.file(path + "/dev", "259:" + std::to_string(c.devices) + "\n");
  t.dir(path + "/holders");
  if (!disk) return;
  t.dir(path + "/slaves");
  t.dir(path + "/queue");
  t.dir(path + "/mq/0");
  t.link("block/" + last_part(path), "../" + path);
}

void net_device(sysfs_tree& t, tree_counts& c, const std::string& path) {
  add_class_device(t, c, path, "net");
  t.dir(path + "/queues/rx-0");
  t.dir(path + "/queues/tx-0");
  t.dir(path + "/statistics");
}

void display(sysfs_tree& t, tree_counts& c, const std::string& path, unsigned id) {
  pci_function(t, c, path, 0x030000, 0x1af4, id, "bochs-drm");
  std::string n = std::to_string(c.displays++);
  std::string card = path + "/drm/card" + n;
  add_class_device(t, c, card, "drm");
  t.file(card + "/dev", "226:" + n + "\n");
  add_class_device(t, c, card + "/card" + n + "-Virtual-1", "drm");
  std::string fb = path + "/graphics/fb" + n;
  add_class_device(t, c, fb, "graphics");
  t.file(fb + "/dev", "29:" + n + "\n");
}

// An NVMe controller, its namespace and a partition on it.
void storage(sysfs_tree& t, tree_counts& c, const std::string& path, unsigned id) {
  pci_function(t, c, path, 0x010802, 0x1af4, id, "nvme");
  std::string n = std::to_string(c.disks++);
  std::string ctrl = path + "/nvme/nvme" + n;
  add_class_device(t, c, ctrl, "nvme");
  t.file(ctrl + "/dev", "240:" + n + "\n");
  std::string disk = ctrl + "/nvme" + n + "n1";
  block_device(t, c, disk, true);
  block_device(t, c, disk + "/nvme" + n + "n1p1", false);
}

void nic(sysfs_tree& t, tree_counts& c, const std::string& path, unsigned id) {
  pci_function(t, c, path, 0x020000, 0x1af4, id, "virtio-pci");
  net_device(t, c, path + "/net/eth" + std::to_string(c.nets++));
}

// A PCIe root port below the root bus of its domain, its port service, its
// secondary bus, and the functions on that bus.
void pci_bridge(sysfs_tree& t, tree_counts& c, unsigned domain, unsigned slot) {
  std::string bus = hex(domain, 4) + ":" + hex(slot, 2);
  std::string addr = hex(domain, 4) + ":00:" + hex(slot, 2) + ".0";
  std::string bridge = "devices/pci" + hex(domain, 4) + ":00/" + addr;
  pci_function(t, c, bridge, 0x060400, 0x8086, 0x7110, "pcieport");
  t.file(bridge + "/max_link_speed", "8.0 GT/s PCIe\n");
  add_class_device(t, c, bridge + "/pci_bus/" + bus, "pci_bus");
  std::string port = bridge + "/" + addr + ":pcie001";
  add_bus_device(t, c, port, "pci_express");
  t.bind(port, "pci_express", "pcie_pme");
  std::string below = bridge + "/" + bus + ":";
  for (int f = 0; f < functions_per_bridge; ++f) {
    char slot_func[16];
    snprintf(slot_func, sizeof slot_func, "%02x.%d", static_cast<unsigned>(f / 2), f % 2);
    std::string path = below + slot_func;
    unsigned id = 0x1000 + static_cast<unsigned>(f);
    if (f % 10 == 0)
      display(t, c, path, id);
    else if (f % 3 == 0)
      storage(t, c, path, id);
    else
      nic(t, c, path, id);
  }
}

tree_counts make_tree(sysfs_tree& t, double pci_scale, double scale) {
  auto scaled = [scale](double n) { return std::max(1L, std::lround(n * scale)); };
  tree_counts c;
  // 25 bridges a domain, as bus numbers and slots allow.
  long bridges = std::max(1L, std::lround(250 * pci_scale));
  long domains = (bridges + 24) / 25;
  for (long d = 0; d < domains; ++d) {
    std::string root = "devices/pci" + hex(static_cast<unsigned>(d), 4) + ":00";
    add_device(t, c, root);
    add_class_device(t, c, root + "/pci_bus/" + hex(static_cast<unsigned>(d), 4) + ":00",
                     "pci_bus");
  }
  for (long k = 0; k < bridges; ++k)
    pci_bridge(t, c, static_cast<unsigned>(k % domains), static_cast<unsigned>(k / domains + 1));

  const char* const platform_drivers[] = {"serial8250", "i8042", "rtc_cmos", "acpi-fan"};
  add_device(t, c, "devices/platform");
  for (long i = 0; i < scaled(2000); ++i) {
    std::string dev = "devices/platform/pdev." + std::to_string(i);
    add_bus_device(t, c, dev, "platform");
    if (i % 8 != 0) continue;
    t.bind(dev, "platform", platform_drivers[i / 8 % 4]);
    add_class_device(t, c, dev + "/input/input" + std::to_string(i / 8), "input");
  }
  add_device(t, c, "devices/system/cpu");
  for (long i = 0; i < scaled(256); ++i) {
    std::string cpu = "devices/system/cpu/cpu" + std::to_string(i);
    add_bus_device(t, c, cpu, "cpu");
    t.bind(cpu, "cpu", "processor");
    for (int k = 0; k < 4; ++k) t.dir(cpu + "/cache/index" + std::to_string(k));
    t.dir(cpu + "/topology");
  }
  add_device(t, c, "devices/system/memory");
  for (long i = 0; i < scaled(2048); ++i)
    add_bus_device(t, c, "devices/system/memory/memory" + std::to_string(i), "memory");
  for (long i = 0; i < scaled(100); ++i)
    add_bus_device(t, c, "devices/virtual/workqueue/wq" + std::to_string(i), "workqueue");

  struct virtual_class {
    const char* cls;
    const char* name;
    double count;
    const char* major;  // of its dev file, if it has one
  };
  const virtual_class classes[] = {
      {"tty", "tty", 8000, "4"},      {"vc", "vcs", 2000, "7"},
      {"misc", "misc", 3000, "10"},   {"mem", "mem", 1000, "1"},
      {"block", "loop", 3000, "7"},   {"bdi", "7:", 3000, nullptr},
      {"net", "veth", 2000, nullptr}, {"thermal", "cooling_device", 2000, nullptr},
  };
  for (const virtual_class& k : classes) {
    for (long i = 0; i < scaled(k.count); ++i) {
      std::string dev = std::string("devices/virtual/") + k.cls + "/" + k.name + std::to_string(i);
      if (strcmp(k.cls, "block") == 0) {
        block_device(t, c, dev, true);
      } else if (strcmp(k.cls, "net") == 0) {
        net_device(t, c, dev);
      } else {
        add_class_device(t, c, dev, k.cls);
        if (k.major) t.file(dev + "/dev", std::string(k.major) + ":" + std::to_string(i) + "\n");
      }
    }
  }
  // Wakeup sources make up the rest of the other devices.
  auto others = static_cast<size_t>(scaled(50000));
  for (long i = 0; c.devices - c.pci - static_cast<size_t>(domains) < others; ++i)
    add_class_device(t, c, "devices/virtual/wakeup/wakeup" + std::to_string(i), "wakeup");
  return c;
}

// Timed runs.

using steady = std::chrono::steady_clock;

double ms_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double ms_between(const timeval& a, const timeval& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
         static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
}

struct sample {
  double wall_ms = -1;  // below 0: not run, or failed
  double user_ms = 0;
  double sys_ms = 0;
  size_t heap = 0;  // the peak heap of a run in this process
  std::string error;
};

// Wall time, and the CPU time of who (RUSAGE_SELF or RUSAGE_CHILDREN), from
// its start to stop().
class stopwatch {
 public:
  explicit stopwatch(int who) : who_(who) {
    getrusage(who_, &start_);
    t0_ = steady::now();
  }
  sample stop() const {
    steady::time_point t1 = steady::now();
    rusage end;
    getrusage(who_, &end);
    sample s;
    s.wall_ms = ms_between(t0_, t1);
    s.user_ms = ms_between(start_.ru_utime, end.ru_utime);
    s.sys_ms = ms_between(start_.ru_stime, end.ru_stime);
    return s;
  }

 private:
  int who_;
  rusage start_;
  steady::time_point t0_;
};

// A run that failed, and why.
sample failed(std::string why) {
  sample s;
  s.error = std::move(why);
  return s;
}

FILE* report;  // where the probe's report goes: /dev/null

// The whole run, as the glimmet executable makes it, with its report to out.
sample glimmet_in_process(const std::string& sysroot, FILE* out) {
  size_t before = heap_now;
  heap_peak = before;
  stopwatch watch(RUSAGE_SELF);
  root_node = tarnel_adopt(sysfs_snapshot(sysroot.c_str()));
  if (!root_node) return failed("no snapshot of " + sysroot);
  prom_hdl = tarnel_prom_init();
  FILE* was = stdout;
  stdout = out;
  tarnel_walk_node(root_node, TARNEL_WALK_CHILD_FIRST, nullptr, node_callback);
  fflush(out);
  stdout = was;
  tarnel_prom_fini(prom_hdl);
  tarnel_fini(root_node);
  sample s = watch.stop();
  s.heap = heap_peak - before;
  return s;
}

// The least that any snapshot of every device the indexes list costs: each
// index listed and each of its links read, nothing else, in this process.
// The links of block are left out where the block class lists them, as
// glimmet leaves them.
sample index_links_alone(const std::string& sysroot) {
  stopwatch watch(RUSAGE_SELF);
  size_t links = 0;
  // Calls f(fd, name, type) for each entry of the folder dir.
  auto each_entry = [](const std::string& dir, auto f) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[32768];
    for (ssize_t n; (n = getdents64(fd, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf + at);
        at += e->d_reclen;
        f(fd, e->d_name, e->d_type);
      }
    close(fd);
  };
  char target[PATH_MAX];
  auto index = [&](const std::string& dir) {
    each_entry(dir, [&](int fd, const char* name, unsigned char type) {
      if (type == DT_LNK && readlinkat(fd, name, target, sizeof target) > 0) ++links;
    });
  };
  bool block_class = false;
  auto each = [&](const std::string& dir, const char* below) {
    std::vector<std::string> names;
    each_entry(dir, [&](int, const char* name, unsigned char type) {
      if (type == DT_DIR && name[0] != '.') names.emplace_back(name);
    });
    for (const auto& name : names) {
      block_class |= below[0] == '\0' && name == "block";
      std::string path = dir;
      path += '/';
      path += name;
      path += below;
      index(path);
    }
  };
  each(sysroot + "/bus", "/devices");
  each(sysroot + "/class", "");
  if (!block_class) index(sysroot + "/block");
  sample s = watch.stop();
  return links ? s : failed("no index links in " + sysroot);
}

// A program run as a process, its output to /dev/null; its CPU time is what
// it adds to that of this process's waited-for children.
sample tool(const std::vector<std::string>& argv) {
  std::vector<std::string> env = base_env();
  stopwatch watch(RUSAGE_CHILDREN);
  run_result r = run(argv, env, "/dev/null");
  sample s = watch.stop();
  return r.status == 0 ? s : failed(argv[0] + " failed: " + r.err);
}

// The first n CPUs of those this process was given, for each run in turn:
// what runs in this process and the processes it starts keep to them.
cpu_set_t given;

bool pin(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0, k = 0; cpu < CPU_SETSIZE && k < n; ++cpu)
    if (CPU_ISSET(cpu, &given)) CPU_SET(cpu, &set), ++k;
  return CPU_COUNT(&set) == n && sched_setaffinity(0, sizeof set, &set) == 0;
}

struct contestant {
  std::string name;
  std::function<sample()> run;
  std::vector<sample> rounds;
};

struct mode {
  std::string name;                     // the first part of its benchmarks' names
  std::string about;                    // what it ran over, for the summary
  size_t nodes = 0;                     // device nodes, for the heap per node
  std::vector<contestant> contestants;  // glimmet first
};

void timed(benchmark::State& state, contestant* c, const mode* m) {
  sample& s = c->rounds[static_cast<size_t>(state.range(0) - 1)];
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the benchmark's own loop
  for (auto _ : state) {
    s = c->run();
    if (s.error.empty())
      state.SetIterationTime(s.wall_ms / 1e3);
    else
      state.SkipWithError(s.error.c_str());
  }
  state.counters["user_ms"] = s.user_ms;
  state.counters["sys_ms"] = s.sys_ms;
  if (s.heap && m->nodes)
    state.counters["peak_heap_bytes_per_node"] =
        static_cast<double>(s.heap) / static_cast<double>(m->nodes);
}

// One benchmark per contestant and round, registered in the order they are
// to run: Google Benchmark's own interleaving shuffles all runs together,
// rounds or not.
void add_rounds(mode& m, int rounds) {
  std::vector<size_t> order(m.contestants.size());
  std::iota(order.begin(), order.end(), 0);
  for (contestant& c : m.contestants) c.rounds.assign(static_cast<size_t>(rounds), sample{});
  for (int r = 1; r <= rounds; ++r) {
    for (size_t i : order)
      benchmark::RegisterBenchmark((m.name + "/" + m.contestants[i].name).c_str(), timed,
                                   &m.contestants[i], &m)
          ->Arg(r)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    // Every order in turn: two contestants alternate, and of three each is
    // first, second and last, and before each other, equally often every
    // six rounds.
    std::next_permutation(order.begin(), order.end());
  }
}

// The summary.

struct spread {
  double median, q1, q3, min, max;
};

spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&v](double p) {
    double i = p * static_cast<double>(v.size() - 1);
    auto lo = static_cast<size_t>(i);
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (i - static_cast<double>(lo));
  };
  return {at(0.5), at(0.25), at(0.75), v.front(), v.back()};
}

std::string range(double lo, double hi, int decimals) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f-%.*f", decimals, lo, decimals, hi);
  return buf;
}

void summary(const mode& m) {
  printf("\n%s\n", m.about.c_str());
  printf("%-15s %11s %19s %19s %11s %11s\n", "", "wall median", "quartiles", "min-max", "CPU user",
         "CPU sys");
  for (const contestant& c : m.contestants) {
    std::vector<double> wall, user, sys;
    for (const sample& s : c.rounds) {
      if (s.wall_ms < 0) continue;
      wall.push_back(s.wall_ms);
      user.push_back(s.user_ms);
      sys.push_back(s.sys_ms);
    }
    if (wall.empty()) {
      printf("%-15s no runs\n", c.name.c_str());
      continue;
    }
    spread w = spread_of(wall);
    printf("%-15s %8.1f ms %16s ms %16s ms %8.1f ms %8.1f ms\n", c.name.c_str(), w.median,
           range(w.q1, w.q3, 1).c_str(), range(w.min, w.max, 1).c_str(), spread_of(user).median,
           spread_of(sys).median);
  }
  const contestant& g = m.contestants[0];
  for (bool cpu : {false, true}) {
    printf("%-15s %11s %19s %19s\n", cpu ? "CPU by round" : "wall by round", "median", "quartiles",
           "min-max");
    auto time = [cpu](const sample& x) { return cpu ? x.user_ms + x.sys_ms : x.wall_ms; };
    for (size_t i = 1; i < m.contestants.size(); ++i) {
      const contestant& o = m.contestants[i];
      std::vector<double> ratios;
      for (size_t r = 0; r < g.rounds.size(); ++r)
        if (g.rounds[r].wall_ms >= 0 && o.rounds[r].wall_ms >= 0 && time(o.rounds[r]) > 0)
          ratios.push_back(time(g.rounds[r]) / time(o.rounds[r]));
      std::string name = g.name + "/" + o.name;
      if (ratios.empty()) {
        printf("%-15s no rounds\n", name.c_str());
        continue;
      }
      spread q = spread_of(ratios);
      printf("%-19s %7.3f %19s %19s\n", name.c_str(), q.median, range(q.q1, q.q3, 3).c_str(),
             range(q.min, q.max, 3).c_str());
    }
  }
  size_t heap = 0;
  for (const sample& s : g.rounds) heap = std::max(heap, s.heap);
  if (heap && m.nodes)
    printf("glimmet's peak heap: %.0f bytes per device node (%.1f MB)\n",
           static_cast<double>(heap) / static_cast<double>(m.nodes),
           static_cast<double>(heap) / 1e6);
}

// The confinement step.

struct confined {
  double us = -1;  // below 0: the child gave no answer
  confinement c;
};

std::vector<confined> confinements;

confined confine_in_child() {
  confined r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);  // a confined process writes only there and to stderr
    steady::time_point t0 = steady::now();
    r.c = confine_to("/sys");
    r.us = std::chrono::duration<double, std::micro>(steady::now() - t0).count();
    ssize_t n = write(STDOUT_FILENO, &r, sizeof r);
    _exit(n == sizeof r ? 0 : 1);
  }
  close(fds[1]);
  if (pid < 0 || read(fds[0], &r, sizeof r) != sizeof r) r.us = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return r;
}

void confine_step(benchmark::State& state) {
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the benchmark's own loop
  for (auto _ : state) {
    confined r = confine_in_child();
    if (r.us < 0) {
      state.SkipWithError("the confined child gave no answer");
      break;
    }
    state.SetIterationTime(r.us / 1e6);
    confinements.push_back(r);
  }
}

void confine_summary() {
  if (confinements.empty()) return;
  std::vector<double> us;
  us.reserve(confinements.size());
  for (const confined& r : confinements) us.push_back(r.us);
  spread w = spread_of(us);
  const confinement& c = confinements.back().c;
  printf(
      "\nconfinement before the snapshot (no_new_privs %s, capabilities %s, Landlock %s): "
      "%zu children\n",
      c.no_new_privs ? "set" : "NOT set", c.caps_dropped ? "dropped" : "NOT dropped",
      c.landlocked     ? ("ABI " + std::to_string(c.landlock_abi)).c_str()
      : c.landlock_abi ? "NOT in force"
                       : "missing or off",
      us.size());
  printf("%-15s %11s %19s %19s\n", "", "wall median", "quartiles", "min-max");
  printf("%-15s %8.3f ms %16s ms %16s ms\n", "confine_to", w.median / 1e3,
         range(w.q1 / 1e3, w.q3 / 1e3, 3).c_str(), range(w.min / 1e3, w.max / 1e3, 3).c_str());
}

// What each contestant finds, once before the timed runs.

size_t count_of(const std::string& text, const char* what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

size_t device_nodes(const std::string& sysroot) {
  return lines(
      run({"find", "-P", sysroot + "/devices", "-name", "uevent", "-type", "f"}, base_env()).out);
}

size_t snapshot_nodes(const std::string& sysroot) {
  size_t n = 0;
  tarnel_node_t root = tarnel_adopt(sysfs_snapshot(sysroot.c_str()));
  tarnel_walk_node(root, TARNEL_WALK_CHILD_FIRST, &n, [](tarnel_node_t, void* arg) {
    ++*static_cast<size_t*>(arg);
    return TARNEL_WALK_CONTINUE;
  });
  tarnel_fini(root);
  return n;
}

std::string glimmet_report(const std::string& sysroot) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  if (!out) return {};
  glimmet_in_process(sysroot, out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

void expect(const char* what, size_t got, size_t want) {
  if (got != want) fprintf(stderr, "warning: %s: %zu, not %zu\n", what, got, want);
}

void check_synthetic(const std::string& root, const tree_counts& c, const std::string& lspci) {
  expect("directories holding uevent", device_nodes(root), c.devices);
  expect("nodes in the snapshot (with its root)", snapshot_nodes(root), c.devices + 1);
  expect("displays in glimmet's report", count_of(glimmet_report(root), "Video device"),
         c.displays);
  run_result r = run({"lspci", "-n", "-A", "linux-sysfs", "-O", lspci}, base_env());
  expect("PCI functions lspci lists", lines(r.out), c.pci);
  expect("display controllers lspci lists", count_of(r.out, " 0300: "), c.displays);
  run({"find", "-P", root + "/devices", "-printf", ""}, base_env());
}

// False, after saying why, when the run does not go as it should.
bool check_sys(const std::string& glimmet, std::string* about) {
  run_result g = run({glimmet}, base_env());
  if (g.status != 0) {
    fprintf(stderr, "%s failed (%d): %s", glimmet.c_str(), g.status, g.err.c_str());
    return false;
  }
  run_result l = run({"lspci", "-n"}, base_env());
  if (l.status != 0) {
    fprintf(stderr, "lspci -n failed (%d): %s", l.status, l.err.c_str());
    return false;
  }
  *about = "this machine's /sys: " + std::to_string(device_nodes("/sys")) + " device nodes (" +
           std::to_string(snapshot_nodes("/sys")) + " in the snapshot), " +
           std::to_string(lines(l.out)) + " PCI functions, " +
           std::to_string(count_of(g.out, "Video device")) + " displays in glimmet's report";
  return true;
}

// The command line.

const char usage[] =
    "usage: glimmet_bench [--mode=synthetic|sys|confine|both|all] [--rounds=N] [--pairs=N]\n"
    "                     [--confinements=N] [--scale=X] [--no-find] [--glimmet=PATH]\n"
    "                     [benchmark flags]\n"
    "  Every run is kept to the first CPU it is given, then to the first two.\n"
    "  --mode     synthetic: a made-up sysfs; sys: this machine's /sys (as root);\n"
    "             confine: the confinement step; both: synthetic and sys; all (default)\n"
    "  --rounds   rounds over the synthetic tree (10)\n"
    "  --pairs    rounds over /sys (21)\n"
    "  --confinements  confinements timed, each in a child process (200)\n"
    "  --scale    the synthetic tree's size, 1 for 10,000 PCI functions and 50,000\n"
    "             other devices\n"
    "  --pci-scale, --other-scale  the sizes of those two parts alone (--scale)\n"
    "  --no-find  leave out the bare walk\n"
    "  --keep-tree  leave the synthetic tree where it was made, for profiling\n"
    "  --glimmet  the executable for sys (the one beside this program)\n"
    "  GLIMMET_BENCH_DIR: where the synthetic tree goes (/dev/shm)\n";

struct options {
  bool synthetic = true;
  bool sys = true;
  bool confine = true;
  int rounds = 10;
  int pairs = 21;
  int confinements = 200;
  double pci_scale = -1, other_scale = -1;  // -1: as scale
  double scale = 1;
  bool find = true;
  bool keep_tree = false;
  std::string glimmet;
  // Rounds for the mode named so: pairs over /sys.
  int rounds_of(const std::string& mode_name) const {
    return mode_name.rfind("sys/", 0) == 0 ? pairs : rounds;
  }
};

// The value of --name=VALUE in arg, or null.
const char* value(const char* arg, const char* name) {
  size_t n = strlen(name);
  return strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

bool count_arg(const char* s, int* n) {
  char* end;
  long v = strtol(s, &end, 10);
  if (end == s || *end || v < 1 || v > 100000) return false;
  *n = static_cast<int>(v);
  return true;
}

bool scale_arg(const char* s, double* x) {
  char* end;
  *x = strtod(s, &end);
  return end != s && !*end && *x > 0 && *x <= 100;
}

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v;
    if ((v = value(a, "--mode"))) {
      bool all = strcmp(v, "all") == 0, both = strcmp(v, "both") == 0;
      o->synthetic = all || both || strcmp(v, "synthetic") == 0;
      o->sys = all || both || strcmp(v, "sys") == 0;
      o->confine = all || strcmp(v, "confine") == 0;
      if (!o->synthetic && !o->sys && !o->confine) return false;
    } else if ((v = value(a, "--rounds"))) {
      if (!count_arg(v, &o->rounds)) return false;
    } else if ((v = value(a, "--pairs"))) {
      if (!count_arg(v, &o->pairs)) return false;
    } else if ((v = value(a, "--confinements"))) {
      if (!count_arg(v, &o->confinements)) return false;
    } else if ((v = value(a, "--scale"))) {
      if (!scale_arg(v, &o->scale)) return false;
    } else if ((v = value(a, "--pci-scale"))) {
      if (!scale_arg(v, &o->pci_scale)) return false;
    } else if ((v = value(a, "--other-scale"))) {
      if (!scale_arg(v, &o->other_scale)) return false;
    } else if (strcmp(a, "--keep-tree") == 0) {
      o->keep_tree = true;
    } else if (strcmp(a, "--no-find") == 0) {
      o->find = false;
    } else if ((v = value(a, "--glimmet"))) {
      o->glimmet = v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0) fputs(usage, stdout);  // then the library's flags
  benchmark::Initialize(&argc, argv);
  options o;
  if (!parse(argc, argv, &o)) {
    fputs(usage, stderr);
    return 2;
  }
  report = fopen("/dev/null", "w");
  if (sched_getaffinity(0, sizeof given, &given) != 0) {
    perror("sched_getaffinity");
    return 1;
  }
  std::vector<const mode*> modes;

  if (o.confine)
    benchmark::RegisterBenchmark("confine/step", confine_step)
        ->Iterations(o.confinements)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);

  // Each mode once per count of CPUs, its runs kept to the first that many
  // of those this process was given.
  std::vector<int> counts;
  for (int n : {1, 2})
    if (n <= CPU_COUNT(&given))
      counts.push_back(n);
    else
      fprintf(stderr, "fewer than %d CPUs given: no %d-CPU figures\n", n, n);
  auto cpus = [](int n) { return n == 1 ? std::string("1 CPU") : std::to_string(n) + " CPUs"; };
  std::deque<mode> runs;  // their benchmarks point into them
  auto add = [&](mode m, int n) {
    m.name += "/" + std::to_string(n) + "cpu";
    m.about += ", pinned to " + cpus(n);
    for (contestant& c : m.contestants)
      c.run = [n, run = c.run] {
        if (!pin(n)) {
          sample s;
          s.error = "cannot keep to " + std::to_string(n) + " CPUs";
          return s;
        }
        return run();
      };
    runs.push_back(std::move(m));
    add_rounds(runs.back(), o.rounds_of(runs.back().name));
    modes.push_back(&runs.back());
  };

  std::unique_ptr<sysfs_tree> tree;
  if (o.synthetic) {
    // In memory, as sysfs is, unless told otherwise.
    const char* base = getenv("GLIMMET_BENCH_DIR");
    tree = std::make_unique<sysfs_tree>(base                            ? base
                                        : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                        : "/tmp");
    const std::string root = tree->root();
    fprintf(stderr, "making the tree in %s\n", root.c_str());
    steady::time_point t0 = steady::now();
    tree_counts c = make_tree(*tree, o.pci_scale < 0 ? o.scale : o.pci_scale,
                              o.other_scale < 0 ? o.scale : o.other_scale);
    fprintf(stderr, "%zu device nodes, %zu PCI functions, %zu displays, made in %.1f s\n",
            c.devices, c.pci, c.displays, ms_between(t0, steady::now()) / 1e3);
    const std::string lspci_path = "sysfs.path=" + root + "/bus/pci";
    check_synthetic(root, c, lspci_path);
    for (int n : counts) {
      mode synthetic;
      synthetic.name = "synthetic";
      synthetic.about = "synthetic sysfs: " + std::to_string(c.devices) + " device nodes, " +
                        std::to_string(c.pci) + " PCI functions, " + std::to_string(c.displays) +
                        " displays; " + std::to_string(o.rounds) + " rounds";
      synthetic.nodes = c.devices;
      synthetic.contestants = {
          {"glimmet", [root] { return glimmet_in_process(root, report); }, {}},
          {"lspci",
           [lspci_path] {
             return tool({"lspci", "-n", "-A", "linux-sysfs", "-O", lspci_path});
           },
           {}},
          {"lspci-03xx",
           [lspci_path] {
             return tool({"lspci", "-nn", "-D", "-k", "-d", "::03xx", "-A", "linux-sysfs", "-O",
                          lspci_path});
           },
           {}},
      };
      synthetic.contestants.push_back({"links", [root] { return index_links_alone(root); }, {}});
      // The bare walk once, on one CPU: it takes longest.
      if (o.find && n == 1)
        synthetic.contestants.push_back(
            {"find",
             [root] {
               return tool({"find", "-P", root + "/devices", "-printf", ""});
             },
             {}});
      add(std::move(synthetic), n);
    }
  }

  if (o.sys) {
    std::string glimmet = o.glimmet;
    if (glimmet.empty())
      glimmet = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "glimmet";
    std::string about;
    if (getuid() != 0) {
      fputs("not root, so not over this machine's /sys: glimmet refuses to run\n", stderr);
    } else if (access(glimmet.c_str(), X_OK) != 0) {
      fprintf(stderr, "no glimmet executable at %s, so not over this machine's /sys\n",
              glimmet.c_str());
    } else if (check_sys(glimmet, &about)) {
      for (int n : counts) {
        mode sys;
        sys.name = "sys";
        sys.about = about + "; " + std::to_string(o.pairs) + " rounds";
        sys.contestants = {
            {"glimmet", [glimmet] { return tool({glimmet}); }, {}},
            {"lspci",
             [] {
               return tool({"lspci", "-n"});
             },
             {}},
            {"lspci-03xx",
             [] {
               return tool({"lspci", "-nn", "-D", "-k", "-d", "::03xx"});
             },
             {}},
            {"links", [] { return index_links_alone("/sys"); }, {}},
            // What starting any program costs.
            {"true", [] { return tool({"true"}); }, {}},
        };
        add(std::move(sys), n);
      }
    }
  }

  if (!modes.empty() || o.confine) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  confine_summary();
  for (const mode* m : modes) summary(*m);
  if (tree && o.keep_tree) {
    fprintf(stderr, "the tree is left in %s\n", tree->root().c_str());
    (void)tree.release();  // NOLINT(bugprone-unused-return-value): its folder is what is kept
  }
  return 0;
}
