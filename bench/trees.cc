#include "bench/trees.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/contestants.h"
#include "platform/sysfs/sysfs.h"
#include "tests/process.h"

namespace {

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

}  // namespace

std::unique_ptr<sysfs_tree> make_synthetic(double pci_scale, double other_scale, tree_counts* c) {
  const char* base = getenv("GLIMMET_BENCH_DIR");
  auto tree = std::make_unique<sysfs_tree>(base                            ? base
                                           : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                           : "/tmp");
  const std::string root = tree->root();
  fprintf(stderr, "making the tree in %s\n", root.c_str());
  steady::time_point t0 = steady::now();
  *c = make_tree(*tree, pci_scale, other_scale);
  fprintf(stderr, "%zu device nodes, %zu PCI functions, %zu displays, made in %.1f s\n", c->devices,
          c->pci, c->displays, ms_between(t0, steady::now()) / 1e3);
  check_synthetic(root, *c, "sysfs.path=" + root + "/bus/pci");
  return tree;
}

bool setup_sys(const std::string& named, std::string* glimmet, std::string* about) {
  *glimmet = named;
  if (glimmet->empty())
    *glimmet = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "glimmet";
  if (getuid() != 0) {
    fputs("not root, so not over this machine's /sys: glimmet refuses to run\n", stderr);
    return false;
  }
  if (access(glimmet->c_str(), X_OK) != 0) {
    fprintf(stderr, "no glimmet executable at %s, so not over this machine's /sys\n",
            glimmet->c_str());
    return false;
  }
  return check_sys(*glimmet, about);
}
