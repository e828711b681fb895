#include "bench/contestants.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include "bench/entries.h"
#include "bench/floor.h"
#include "bench/heap.h"
#include "glimmet/probe.h"
#include "platform/sysfs/sysfs.h"
#include "tests/process.h"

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

sample floor_in_process(const std::string& sysroot) {
  stopwatch watch(RUSAGE_SELF);
  floor_counts c;
  bool ok = read_floor(sysroot.c_str(), &c);
  sample s = watch.stop();
  return ok ? s : failed(c.error);
}

// The least that any snapshot of every device the indexes list costs: each
// index listed and each of its links read, nothing else, in this process.
// The links of block are left out where the block class lists them, as
// glimmet leaves them.
sample index_links_alone(const std::string& sysroot) {
  stopwatch watch(RUSAGE_SELF);
  size_t links = 0;
  // Calls f(fd, name, type) for each entry of the folder dir.
  auto each_entry_of = [](const std::string& dir, auto f) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    each_entry(fd, [&](const char* name, unsigned char type) {
      f(fd, name, type);
      return true;
    });
  };
  char target[PATH_MAX];
  auto index = [&](const std::string& dir) {
    each_entry_of(dir, [&](int fd, const char* name, unsigned char type) {
      if (type == DT_LNK && readlinkat(fd, name, target, sizeof target) > 0) ++links;
    });
  };
  bool block_class = false;
  auto each = [&](const std::string& dir, const char* below) {
    std::vector<std::string> names;
    each_entry_of(dir, [&](int, const char* name, unsigned char type) {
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
  run_result r = run(argv, env, {.path = "/dev/null"});
  sample s = watch.stop();
  return r.status == 0 ? s : failed(argv[0] + " failed: " + r.err);
}

namespace {

FILE* report = fopen("/dev/null", "w");  // where the probe's report goes

}  // namespace

std::vector<contestant> synthetic_contestants(const std::string& root, bool find) {
  const std::string lspci_path = "sysfs.path=" + root + "/bus/pci";
  std::vector<contestant> c = {
      {"glimmet", [root] { return glimmet_in_process(root, report); }, {}},
      {"lspci",
       [lspci_path] {
         return tool({"lspci", "-n", "-A", "linux-sysfs", "-O", lspci_path});
       },
       {}},
      {"lspci-03xx",
       [lspci_path] {
         return tool(
             {"lspci", "-nn", "-D", "-k", "-d", "::03xx", "-A", "linux-sysfs", "-O", lspci_path});
       },
       {}},
      {"floor", [root] { return floor_in_process(root); }, {}},
  };
  c.push_back({"links", [root] { return index_links_alone(root); }, {}});
  if (find)
    c.push_back({"find",
                 [root] {
                   return tool({"find", "-P", root + "/devices", "-printf", ""});
                 },
                 {}});
  return c;
}

std::vector<contestant> sys_contestants(const std::string& glimmet, const std::string& floor) {
  return {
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
      {"floor", [floor] { return tool({floor}); }, {}},
      {"links", [] { return index_links_alone("/sys"); }, {}},
      // What starting any program costs.
      {"true", [] { return tool({"true"}); }, {}},
  };
}

std::vector<contestant> race_contestants(const std::string& raced, const std::string& release) {
  return {
      {"raced", [raced] { return tool({raced}); }, {}},
      {"release", [release] { return tool({release}); }, {}},
      {"true", [] { return tool({"true"}); }, {}},
  };
}
