// glimmet's whole run beside lspci (and a bare walk), over a synthetic sysfs
// and over this machine's own /sys.
//
//   build/bin/glimmet_bench [--mode=synthetic|sys|confine|race|both|all] [--rounds=N]
//                           [--pairs=N] [--confinements=N] [--scale=X]
//                           [--pci-scale=X] [--other-scale=X] [--no-find]
//                           [--glimmet=PATH] [--race=PATH] [benchmark flags]
//
// synthetic: a sysfs shaped like a real machine's, made in /dev/shm (or in
//   GLIMMET_BENCH_DIR): 10,000 PCI functions and 50,000 other devices times
//   --scale (1), with the bus, class, block and driver links a kernel makes.
//   In each of --rounds rounds (10), once each: glimmet in this process
//   (snapshot, walk, report to /dev/null), lspci -n and
//   lspci -nn -D -k -d ::03xx (what a user types to see display adapters)
//   over the tree's bus/pci, the floor in this process (floor.h: every bus
//   index link read and each PCI function's uevent, nothing else: the
//   least any snapshot of every bus device costs), every index link read
//   and nothing else (the least any snapshot of every device the indexes
//   list costs), and, on one CPU only and unless --no-find, find -P over
//   its devices/.
// sys: this machine's /sys, in --pairs rounds (21) of the glimmet executable
//   (--glimmet, else the one beside this program), both lspci commands and
//   the floor as glimmet_floor (beside this program, linked as glimmet is),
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
// race: the executable --race names (/usr/sbin/glimmet, the installed
//   package's) against the release build's glimmet (--glimmet, else
//   build-release/bin/glimmet of this source) and true(1), as processes over
//   this machine's /sys in --pairs rounds, once both are seen to report the
//   same and to refuse another user alike: the ratio raced/release is what a
//   build's start-up and linking add or spare. Only as root.
//
// All but race run by default; both is synthetic and sys. The order of the contestants changes from
// one round to the next, any two swapping which runs first, so that a slow spell of the machine
// does not fall on one of them alone.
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
// heap glimmet's run held at once, counted by the allocator in heap.cc.
//
// A quick try: build/bin/glimmet_bench --mode=synthetic --scale=0.1 --rounds=3
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/confinement.h"
#include "bench/contestants.h"
#include "bench/harness.h"
#include "bench/options.h"
#include "bench/trees.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0) fputs(usage, stdout);  // then the library's flags
  benchmark::Initialize(&argc, argv);
  options o;
  if (!parse(argc, argv, &o)) {
    fputs(usage, stderr);
    return 2;
  }
  if (!take_given_cpus()) return 1;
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
    if (n <= given_cpus())
      counts.push_back(n);
    else
      fprintf(stderr, "fewer than %d CPUs given: no %d-CPU figures\n", n, n);
  std::deque<mode> runs;  // their benchmarks point into them
  auto add = [&](mode m, int n, int rounds) {
    runs.push_back(pinned(std::move(m), n));
    add_rounds(runs.back(), rounds);
    modes.push_back(&runs.back());
  };

  std::unique_ptr<sysfs_tree> tree;
  if (o.synthetic) {
    tree_counts c;
    tree = make_synthetic(o.pci_scale < 0 ? o.scale : o.pci_scale,
                          o.other_scale < 0 ? o.scale : o.other_scale, &c);
    for (int n : counts) {
      mode synthetic;
      synthetic.name = "synthetic";
      synthetic.about = "synthetic sysfs: " + std::to_string(c.devices) + " device nodes (" +
                        std::to_string(c.snapshot) + " in the snapshot), " + std::to_string(c.pci) +
                        " PCI functions, " + std::to_string(c.displays) + " displays; " +
                        std::to_string(o.rounds) + " rounds";
      synthetic.nodes = c.snapshot;
      // The bare walk once, on one CPU: it takes longest.
      synthetic.contestants = synthetic_contestants(tree->root(), o.find && n == 1);
      add(std::move(synthetic), n, o.rounds);
    }
  }

  std::string glimmet, floor, about;
  if (o.sys && setup_sys(o.glimmet, &glimmet, &floor, &about)) {
    for (int n : counts) {
      mode sys;
      sys.name = "sys";
      sys.about = about + "; " + std::to_string(o.pairs) + " rounds";
      sys.contestants = sys_contestants(glimmet, floor);
      add(std::move(sys), n, o.pairs);
    }
  }

  std::string release;
  if (o.race && setup_race(o.raced, o.glimmet, &release, &about)) {
    for (int n : counts) {
      mode race;
      race.name = "race";
      race.about = about + "; " + std::to_string(o.pairs) + " rounds";
      race.contestants = race_contestants(o.raced, release);
      add(std::move(race), n, o.pairs);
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
