/*
 * Prepares what the benchmark runs over and checks, before anything is timed, that the contestants
 * find what they should. make_synthetic builds a tree, counts glimmet's snapshot of it and
 * compares the reports of glimmet, lspci and the floor with the tree's own counts; a mismatch
 * there is a warning. setup_sys and setup_race choose the executables for /sys and run them once;
 * when they return false the caller leaves that mode out and goes on with the others.
 */
#include "bench/trees.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/contestants.h"
#include "bench/floor.h"
#include "platform/sysfs/sysfs.h"
#include "tests/process.h"

namespace {

size_t count_of(const std::string& text, const char* what) {
  // Counts occurrences, not lines: text that stands twice on one line counts twice.
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t lines(const std::string& text) {
  // Counts newlines, so a last line without one is left out and empty text gives 0.
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

size_t device_nodes(const std::string& sysroot) {
  // Each device folder holds one uevent file, and find prints one path a line, so the lines are
  // the devices. The exit status is not looked at: a find that fails shows up as a low count.
  return lines(
      run({"find", "-P", sysroot + "/devices", "-name", "uevent", "-type", "f"}, base_env()).out);
}

size_t snapshot_nodes(const std::string& sysroot) {
  size_t n = 0;
  tarnel_node_t root = tarnel_adopt(sysfs_snapshot(sysroot.c_str()));
  // The count travels through the walk's void* argument, as the callback captures nothing. The
  // root is counted with the rest, which is why check_synthetic allows one node more than there
  // are device folders.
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
  // The stream must be closed before buf and len are read: open_memstream brings them up to date
  // on a flush or close. The buffer is then the caller's to free. If the snapshot fails, nothing
  // was written and the report is empty.
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

void expect(const char* what, size_t got, size_t want) {
  if (got != want) fprintf(stderr, "warning: %s: %zu, not %zu\n", what, got, want);
}

// Needs c.snapshot filled in already. With 10 PCI functions and 30 device folders, a snapshot of
// 11 to 31 nodes passes without a warning.
void check_synthetic(const std::string& root, const tree_counts& c, const std::string& lspci) {
  // Bus devices, the folders on the way to them and the root: PCI functions
  // among them.
  if (c.snapshot <= c.pci || c.snapshot > c.devices + 1)
    fprintf(stderr, "warning: %zu nodes in the snapshot, of %zu device folders\n", c.snapshot,
            c.devices);
  expect("directories holding uevent", device_nodes(root), c.devices);
  expect("displays in glimmet's report", count_of(glimmet_report(root), "Video device"),
         c.displays);
  run_result r = run({"lspci", "-n", "-A", "linux-sysfs", "-O", lspci}, base_env());
  expect("PCI functions lspci lists", lines(r.out), c.pci);
  // lspci -n prints the class between a space and a colon, as in "00:02.0 0300: 1234:5678". The
  // spaces and colon in the pattern keep a vendor or device ID of 0300 from being counted.
  expect("display controllers lspci lists", count_of(r.out, " 0300: "), c.displays);
  run({"find", "-P", root + "/devices", "-printf", ""}, base_env());
  floor_counts f;
  // A failure here does not stop the checks: whatever was counted up to then is still compared
  // below.
  if (!read_floor(root.c_str(), &f)) fprintf(stderr, "warning: the floor: %s\n", f.error);
  expect("bus index links the floor reads", f.links, c.bus);
  expect("PCI functions' uevent files the floor reads", f.uevents, c.pci);
}

// Whether argv runs as it should, with what it wrote in *r; false after
// saying why not.
bool runs(const std::vector<std::string>& argv, run_result* r) {
  *r = run(argv, base_env());
  // *r is filled in either way, so a caller can read the output after true and the message has the
  // status and error text after false.
  if (r->status == 0) return true;
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  fprintf(stderr, "%s failed (%d): %s", command.c_str(), r->status, r->err.c_str());
  return false;
}

// The devices that this machine's bus indexes list.
size_t bus_devices() {
  // Below /sys/bus, pci is depth 1, devices depth 2 and a device's link depth 3. The path pattern
  // drops other links at that depth, such as those outside a devices folder. This count is made
  // without read_floor, so it can check it.
  return lines(run({"find", "-P", "/sys/bus", "-mindepth", "3", "-maxdepth", "3", "-path",
                    "/sys/bus/*/devices/*", "-type", "l"},
                   base_env())
                   .out);
}

// False, after saying why, when the runs do not go as they should.
bool check_sys(const std::string& glimmet, const std::string& floor, std::string* about) {
  run_result g, l, f;
  // Stops at the first command that fails, so one failure is reported. Unlike the count mismatches
  // below, which just warn, it keeps the mode from running.
  if (!runs({glimmet}, &g) || !runs({"lspci", "-n"}, &l) || !runs({floor}, &f)) return false;
  floor_counts c;
  if (!read_floor("/sys", &c)) fprintf(stderr, "warning: the floor: %s\n", c.error);
  expect("bus index links the floor reads", c.links, bus_devices());
  expect("PCI functions' uevent files the floor reads", c.uevents, lines(l.out));
  *about = "this machine's /sys: " + std::to_string(device_nodes("/sys")) + " device nodes (" +
           std::to_string(snapshot_nodes("/sys")) + " in the snapshot), " +
           std::to_string(lines(l.out)) + " PCI functions, " +
           std::to_string(count_of(g.out, "Video device")) + " displays in glimmet's report";
  return true;
}

}  // namespace

std::unique_ptr<sysfs_tree> make_synthetic(double pci_scale, double other_scale, tree_counts* c) {
  // The environment's choice is taken as given; /tmp is the fallback where /dev/shm cannot be
  // written.
  const char* base = getenv("GLIMMET_BENCH_DIR");
  auto tree = std::make_unique<sysfs_tree>(base                            ? base
                                           : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                           : "/tmp");
  const std::string root = tree->root();
  fprintf(stderr, "making the tree in %s\n", root.c_str());
  steady::time_point t0 = steady::now();
  *c = make_tree(*tree, pci_scale, other_scale);
  // Has to follow make_tree, whose result overwrites the whole struct, and precede
  // check_synthetic, which reads the count. The caller also divides peak heap by it.
  c->snapshot = snapshot_nodes(root);
  fprintf(stderr,
          "%zu device nodes (%zu in the snapshot), %zu PCI functions, %zu displays, made in %.1f "
          "s\n",
          c->devices, c->snapshot, c->pci, c->displays, ms_between(t0, steady::now()) / 1e3);
  check_synthetic(root, *c, "sysfs.path=" + root + "/bus/pci");
  return tree;
}

bool setup_sys(const std::string& named, std::string* glimmet, std::string* floor,
               std::string* about) {
  // The link names the running program itself, so its neighbours are found whatever the working
  // directory or argv[0].
  const std::string here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  *glimmet = named.empty() ? here + "/glimmet" : named;
  *floor = here + "/glimmet_floor";
  if (getuid() != 0) {
    fputs("not root, so not over this machine's /sys: glimmet refuses to run\n", stderr);
    return false;
  }
  for (const std::string* exe : {glimmet, floor})
    if (access(exe->c_str(), X_OK) != 0) {
      fprintf(stderr, "no executable at %s, so not over this machine's /sys\n", exe->c_str());
      return false;
    }
  return check_sys(*glimmet, *floor, about);
}

bool setup_race(const std::string& raced, const std::string& named, std::string* release,
                std::string* about) {
  *release = named.empty() ? RELEASE_GLIMMET : named;
  if (getuid() != 0) {
    fputs("not root, so no race over this machine's /sys: glimmet refuses to run\n", stderr);
    return false;
  }
  // Pointers, so that the message below can tell by address which of the two is missing, even if
  // both have the same path.
  const std::string* exes[] = {&raced, release};
  for (const std::string* exe : exes)
    if (access(exe->c_str(), X_OK) != 0) {
      fprintf(stderr, "no executable at %s, so no race (%s)\n", exe->c_str(),
              exe == release ? "cmake --workflow --preset release makes it"
                             : "install the package, or name one with --race=PATH");
      return false;
    }
  // One that reported otherwise, or that did not refuse another user as
  // glimmet does, would be timed doing something else.
  run_result a, b;
  if (!runs({raced}, &a) || !runs({*release}, &b)) return false;
  run_result a_user = run(as_user() + std::vector<std::string>{raced}, base_env());
  run_result b_user = run(as_user() + std::vector<std::string>{*release}, base_env());
  // Both must write the same output and errors as root, and as another user fail with the same
  // nonzero status and message. Two that both exit 0 for that user are turned down, although they
  // agree. Equal output also lets the display count below come from either one.
  if (a.out != b.out || a.err != b.err || a_user.status == 0 || a_user.status != b_user.status ||
      a_user.err != b_user.err) {
    fprintf(stderr, "%s and %s do not run alike over /sys, so no race\n", raced.c_str(),
            release->c_str());
    return false;
  }
  *about = "race over this machine's /sys: " + raced + " (raced) against " + *release +
           " (release), " + std::to_string(count_of(a.out, "Video device")) +
           " displays in their report";
  return true;
}
